// The save object: one save of a text, from the share check to the reply's
// result, with everything it holds while it runs (its target, the user's
// and root's identities, its lock, the lease on the file it replaces, its
// temporary file) and the status of its first failure. Private to the
// writer, whose files share it:
//   content_writer.cc  the entry points, the save's steps in order, its
//                      identities and its failures
//   save_roads.cc      the two roads: in place, and through a temporary file
//                      renamed over the target
//   save_holds.cc      the lock and the lease the save holds, and what the
//                      file that replaces another is given of it
#ifndef TEXT_EDITOR_SAVE_H_
#define TEXT_EDITOR_SAVE_H_

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fd_owner.h"
#include "platform/share_target.h"
#include "platform/status.h"
#include "text-editor/content_writer.h"
#include "text-editor/save_lock.h"

namespace TEXT_EDITOR {

class Save;

// The prefix of a temporary file made in the target's own folder (see
// Is_Save_Temp_Name), and the characters that follow it, and how many.
constexpr const char kFolderTempPrefix[] = ".text_editor.";
constexpr char kTempLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempLetterCount = 6;

// Owns a temporary file: its folder, its name there and its descriptor.
// Unless Dismiss() is called once the file has been renamed into place, the
// destructor removes the file, so no failure leaves it behind. While it is
// owned it is noted for the request's time limit too (Kestrix_Note_Temp_File),
// which removes it when the limit ends the process before the rename.
class Temp_File_Owner {
 public:
  Temp_File_Owner() = default;
  ~Temp_File_Owner() { Remove(); }
  Temp_File_Owner(const Temp_File_Owner &) = delete;
  Temp_File_Owner &operator=(const Temp_File_Owner &) = delete;

  // Makes a new file, mode 0600, named pszPrefix with six characters added,
  // in the folder open as oDir. false with errno set on failure.
  bool Create(const char *pszPrefix);
  // The file is about to take its target's name: the time limit leaves it
  // alone from here on. Dismiss() follows a rename that succeeded,
  // Rename_Failed() (with a descriptor of the file) one that failed.
  void Before_Rename();
  void Rename_Failed(int fdFile);
  void Dismiss() { bOwned = false; }
  // Closes and removes the file now, for another attempt elsewhere.
  void Remove();

  Fd_Owner oDir{-1};
  Fd_Owner oFile{-1};
  char szName[64] = {0};

 private:
  bool bOwned = false;
};

// Root's identity for one step of a save, which otherwise runs as the
// user, from the constructor until Leave() (the destructor is the last
// resort of a scope that returned early). Both switches are checked and
// fail closed: when root's identity cannot be taken, Result() is
// kResultFailed and the step must not run; when the user's cannot be taken
// back, Leave() is kResultFailed and the save does nothing more (a process
// that cannot be the user again serves no further request: the identity
// layer notes the failed switch). Either failure is the save's, at eStep.
class Root_Scope {
 public:
  Root_Scope(Save &oSave, Save_Step eStep);
  ~Root_Scope() { (void)Leave(); }
  Root_Scope(const Root_Scope &) = delete;
  Root_Scope &operator=(const Root_Scope &) = delete;

  int Result() const { return m_iResult; }
  // Back to the user's identity: the scope's result, or kResultFailed.
  int Leave();

 private:
  Save &m_oSave;
  Save_Step m_eStep;
  int m_iResult = 0;
  bool m_bLeft = false;
};

// Whether another process has a versioned save's target open for writing,
// asked of the kernel with a read lease on a read-only descriptor of the
// very file whose version was checked (granted only while no descriptor of
// the file is open for writing anywhere), taken as root. Held until
// Release() or the end of the save; a writer that opens the file meanwhile
// waits until then, and Broken() tells that one is waiting.
class Lease_Hold {
 public:
  explicit Lease_Hold(Save &oSave) : m_oSave(oSave) {}
  ~Lease_Hold() { (void)Release(); }
  Lease_Hold(const Lease_Hold &) = delete;
  Lease_Hold &operator=(const Lease_Hold &) = delete;

  // 0 when the lease is held, or when it cannot be asked for (a file system
  // without leases, a descriptor that is not read-only: said on standard
  // error); kResultInUse when another process has the file open for
  // writing; kResultFailed when root's identity cannot be taken or left.
  // The process has the user's identity before and after.
  int Take(int fd);
  // A process has opened the file for writing since the lease was taken
  // (the kernel is breaking it).
  bool Broken() const;
  // 0, or kResultFailed when root's identity, which holds the lease, cannot
  // be taken to give it up (the lease then ends with the descriptor).
  int Release();

 private:
  int Cannot_Tell(const char *pszWhy);
  void Restore_Signal();

  Save &m_oSave;
  int m_fd = -1;  // the leased descriptor, not owned
  bool m_bCaught = false;
  struct sigaction m_tBefore {};
};

// A temporary file given another user's ownership before the rename goes
// back to the user (root's step, through its own descriptor) on every path
// on which it does not take the target's name: in a sticky folder only its
// owner may remove it.
class Owner_Given_Back {
 public:
  explicit Owner_Given_Back(Save &oSave) : m_oSave(oSave), m_idUser(geteuid()) {}
  ~Owner_Given_Back() { (void)Give_Back(); }
  Owner_Given_Back(const Owner_Given_Back &) = delete;
  Owner_Given_Back &operator=(const Owner_Given_Back &) = delete;

  // Watches the file open as fd when it now belongs to someone else. false
  // with errno set when it cannot be looked at.
  bool Watch(int fd);
  // The file has the target's name.
  void Dismiss() { m_oFile.Close(); }
  // Gives the file watched back to the user: 0, or kResultFailed when
  // root's identity cannot be taken or left.
  int Give_Back();

 private:
  Save &m_oSave;
  uid_t m_idUser;
  Fd_Owner m_oFile{-1};
};

class Save {
 public:
  Save(const Save_Order &tOrder, Status &tStatus);
  Save(const Save &) = delete;
  Save &operator=(const Save &) = delete;

  // The save of the order (see Save_Text); pstrVersion, for a versioned
  // save, as Save_Text fills strVersion. Fills the status.
  int Run(std::string *pstrVersion);

  // A step that failed without a result code of its own: its step and
  // errno are the status's when it is the first failure, and go to the
  // system log's record and, in one line, to standard error. kResultFailed.
  int Failed(Save_Step eStep, const char *pszStep, int iErrno);
  // The user's identity, for the save from its switch on: 0, or the
  // failure (kResultFailed) at eStep.
  int To_User(Save_Step eStep, const char *pszStep);
  const char *User() const { return m_tOrder.pszUser; }
  const Share_Target &Target() const { return m_tTarget; }

 private:
  // The step that the save is at, for a result that is a negated errno.
  void Enter(Save_Step eStep) { m_eStep = eStep; }

  int Steps(std::string *pstrVersion);
  int Walk_To_Target(bool bVersioned);
  int Check_Version(std::string *pstrVersion);
  int Write_New_File(std::string *pstrVersion);
  int Write_Existing_File(std::string *pstrVersion);
  int Version_At(std::string *pstrVersion);
  void Fill_Status(int iResult);

  // save_holds.cc
  int Find_Target(bool bMustLock);
  int Open_Regular();
  int Lock_Free_Name();
  int Lock_Result(int iLock, bool bMustLock);
  int Keep_Before_Rename(int fdOld, int fdNew, std::string &strNotKept);
  void Report_Not_Kept(const std::string &strNotKept);

  // save_roads.cc
  int Write_In_Place();
  int Write_Through_Temp_File(bool bMustBeNew);
  int Write_Beside_Refused(bool bMustBeNew, bool bReplaces);
  int Open_Temp_Folder();
  int Fill_And_Rename(Temp_File_Owner &oTemp, int fdOld, bool bMustBeNew);
  int Fill_And_Rename_Watched(Temp_File_Owner &oTemp, int fdOld, bool bMustBeNew,
                              Owner_Given_Back &oGivenBack);
  int Finish_Rename(int fdKept, const struct stat &tKept, bool bNew, const std::string &strNotKept);

  const Save_Order &m_tOrder;
  Status &m_tStatus;
  Save_Step m_eStep = Save_Step::kTarget;
  Share_Target m_tTarget;
  // Why the target, a regular file, could not be opened (a negative
  // errno), or 0.
  int m_iOpenError = 0;
  // The save's lock, and the one deadline of all its waits for it.
  Save_Lock m_oLock;
  std::chrono::steady_clock::time_point m_tDeadline;
  Lease_Hold m_oLease{*this};
  // What fstat says of the target once it holds the text, for a versioned
  // save (null otherwise).
  struct stat m_tWritten {};
  struct stat *m_ptWritten = nullptr;
};

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_SAVE_H_
