// The lock a save holds on its target while it checks and replaces it.
//
// The locks are byte-range locks (open file description locks) on one file
// in a folder that only root may enter, so that only the program can take
// them: a user who may read a target cannot stall its saves, as with a lock
// on the target itself. Each target has one byte of that file, at an offset
// made of its device and inode numbers. A save waits for the lock until one
// deadline for the whole save; every holder is another save of the program,
// which holds it for one write.
//
// Calling sequence (Write_Content):
//   Save_Lock oLock;                  // as root, before the identity switch
//   oLock.Open();
//   ... take the user's identity, find the target ...
//   oLock.Lock(st_dev, st_ino, tDeadline);   // as the user: the descriptor
//   ... look at the name again, write the temporary file ...
//   oLock.Lock_Also(its st_dev, st_ino, tDeadline);
//   ... rename it onto the target, finish it ...
//   (the destructor releases the lock and the descriptor)
#ifndef TEXT_EDITOR_SAVE_LOCK_H_
#define TEXT_EDITOR_SAVE_LOCK_H_

#include <sys/types.h>

#include <chrono>

#include "platform/fd_owner.h"

namespace TEXT_EDITOR {

// The folder of the lock file, made by the program (root, mode 0700) when
// it is missing.
constexpr const char *kSaveLockDir = "/run/text-editor/locks";

// How long one save waits for its lock, in all.
constexpr std::chrono::milliseconds kSaveLockWait{1000};

class Save_Lock {
 public:
  Save_Lock() = default;
  ~Save_Lock() { Unlock(); }
  Save_Lock(const Save_Lock &) = delete;
  Save_Lock &operator=(const Save_Lock &) = delete;

  // Opens the lock file, making it and its folder when missing; must run as
  // root. false (and a notice on standard error, once) when the folder is
  // not root's alone or cannot be made.
  bool Open();
  bool Is_Open() const { return m_oFile.Get() >= 0; }

  // Takes the lock of the file (idDev, idIno), exclusively, waiting until
  // tDeadline at most; a lock held before is released first. 0,
  // -EWOULDBLOCK when it was still held at the deadline, -EBADF when the
  // lock file is not open, another negative errno otherwise.
  int Lock(dev_t idDev, ino_t idIno, std::chrono::steady_clock::time_point tDeadline);
  // Takes the lock of a second file as well, keeping the first: the file
  // that is about to take the target's name, so that the next save of that
  // name waits until this one has finished with it. Same results as Lock.
  int Lock_Also(dev_t idDev, ino_t idIno, std::chrono::steady_clock::time_point tDeadline);
  // Releases both locks.
  void Unlock();

  // The offset of a file's byte in the lock file.
  static off_t Offset_Of(dev_t idDev, ino_t idIno);

 private:
  Fd_Owner m_oFile{-1};
  // Waits for the byte at iOffset until tDeadline.
  int Lock_Byte(off_t iOffset, std::chrono::steady_clock::time_point tDeadline);
  void Unlock_Byte(off_t &iOffset);

  off_t m_iLocked = -1;
  off_t m_iAlso = -1;
};

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_SAVE_LOCK_H_
