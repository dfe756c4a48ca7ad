// A worker of the responder: it serves the connections that the master
// hands it (handoff.h), all of one user's, one at a time.
#ifndef PLATFORM_LINUX_RESPONDER_WORKER_H_
#define PLATFORM_LINUX_RESPONDER_WORKER_H_

#include "platform/linux/responder/serve_options.h"

namespace TEXT_EDITOR {

// Loads the name service's modules (nsswitch.conf's "systemd" and the like
// are shared objects that the first account or group lookup opens), so that
// no worker opens them again for its request. The lookups are made for root
// and for a name that is no one's: a module answers root (and nobody) from
// its own table, and only a lookup of another name takes the road a user's
// takes, whose symbols, once-only set-up and thread storage are then in
// place before the fork. Their answers are not kept.
void Load_Name_Services();

// Serves the connections that the master hands over on fdChannel, all of
// one user's, one at a time; never returns. Between two requests the
// worker is root again, holds none of the request's buffers and has
// overwritten the text they held. It ends when the master closes the
// channel, after its nMaxRequests-th request, or (SIGTERM) while it waits.
// bWarm for a spare, which nothing waits for: it loads what a request
// touches first (pfnWarm), as the master did before it forked.
[[noreturn]] void Worker_Main(int fdChannel, const Options &oOptions, bool bWarm, void (*pfnWarm)(),
                              void (*pfnHandle)());

}  // namespace TEXT_EDITOR

#endif  // PLATFORM_LINUX_RESPONDER_WORKER_H_
