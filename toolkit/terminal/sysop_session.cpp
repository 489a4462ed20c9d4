// The shell to DOS (F5): the caller is told to wait, the local text screen
// is saved, the driver leaves the port alone, the command interpreter runs
// until the sysop leaves it, and everything is put back.
//
// The screen file, "HBX4.BSV" in the door's directory, is kept safe three
// ways. Its path is fixed (made absolute) and the file kept open before the
// shell runs, so it is read back whatever the sysop does to the directory.
// A copy of the screen stays in memory, so a file that cannot be written or
// read back still restores the screen. And the file is locked while the
// shell runs: a node that finds another node's shell holding it, in the same
// directory, leaves that file alone and keeps its screen in memory only, so
// two nodes never restore each other's screen or delete each other's file.
#include "toolkit/terminal/sysop_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "machine/machine.h"
#include "serial/com.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/startup/node_activity.h"
#include "toolkit/terminal/output.h"
#include "toolkit/terminal/time_status.h"

namespace {

constexpr const char* kScreenFile = "HBX4.BSV";
constexpr uint8_t kMemoryImageMark = 0xFD;
constexpr uint16_t kScreenBytes = 4000;  // 80 x 25 cells of character and attribute
constexpr std::size_t kHeaderBytes = 7;
using ScreenImage = std::array<uint8_t, kHeaderBytes + kScreenBytes>;

// The door's own data segment: the interpreter's name and the parameter
// block for DOS 4Bh.
constexpr uint16_t kExecSegment = 0x2000;
constexpr uint16_t kExecNameOffset = 0x0000;
constexpr uint16_t kExecBlockOffset = 0x0100;
constexpr uint16_t kExecTailOffset = 0x0200;
constexpr const char* kCommandInterpreter = "C:\\COMMAND.COM";

struct SavedScreen {
  bool saved = false;
  ScreenImage image{};
  std::string path;  // absolute, fixed at the save
  int fd = -1;       // the file, open and locked; -1 when only the memory copy holds it
};
SavedScreen gSaved;

uint16_t Word(const uint8_t* bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }
void PutWord(uint8_t* bytes, uint16_t value) {
  bytes[0] = uint8_t(value);
  bytes[1] = uint8_t(value >> 8);
}

bool WriteAll(int fd, const uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The file is ours while we hold its lock; another node's shell holds it otherwise.
int OpenAndLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0 && (errno == EACCES || errno == EAGAIN)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the file only while the path still names the file we wrote.
void RemoveOurFile() {
  struct stat ours = {}, named = {};
  if (::fstat(gSaved.fd, &ours) == 0 && ::stat(gSaved.path.c_str(), &named) == 0 &&
      ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
    ::unlink(gSaved.path.c_str());
  }
}

// A file read back is used when its header is the one written: the same
// video memory, its whole text screen.
bool SameHeader(const ScreenImage& image, const ScreenImage& written) {
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    if (image[i] != written[i]) return false;
  }
  return true;
}

void CopyToVideo(const ScreenImage& image) {
  const uint16_t segment = Word(&image[1]);
  const uint16_t offset = Word(&image[3]);
  for (uint16_t i = 0; i < kScreenBytes; ++i) {
    PokeByte(segment, uint16_t(offset + i), image[kHeaderBytes + i]);
  }
}

// DOS 4Bh 00h with the command interpreter and an empty command tail.
void RunCommandInterpreter() {
  const std::string name = kCommandInterpreter;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    PokeByte(kExecSegment, uint16_t(kExecNameOffset + i), i < name.size() ? uint8_t(name[i]) : 0);
  }
  PokeWord(kExecSegment, kExecBlockOffset, 0);  // the door's own environment
  PokeWord(kExecSegment, kExecBlockOffset + 2, kExecTailOffset);
  PokeWord(kExecSegment, kExecBlockOffset + 4, kExecSegment);
  PokeByte(kExecSegment, kExecTailOffset, 0);
  PokeByte(kExecSegment, kExecTailOffset + 1, '\r');
  Registers r;
  r.ax = 0x4B00;
  r.ds = kExecSegment;
  r.dx = kExecNameOffset;
  r.es = kExecSegment;
  r.bx = kExecBlockOffset;
  Int86(0x21, r);
}

}  // namespace

void SaveScreen() {
  if (gSaved.fd >= 0) ::close(gSaved.fd);
  gSaved = SavedScreen{};
  const uint16_t segment = static_cast<uint16_t>(door.videoSegment);
  ScreenImage& image = gSaved.image;
  image[0] = kMemoryImageMark;
  PutWord(&image[1], segment);
  PutWord(&image[3], 0);
  PutWord(&image[5], kScreenBytes);
  for (uint16_t i = 0; i < kScreenBytes; ++i) image[kHeaderBytes + i] = PeekByte(segment, i);
  gSaved.saved = true;

  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  gSaved.path = error ? std::string(kScreenFile) : (here / kScreenFile).string();
  gSaved.fd = OpenAndLock(gSaved.path);
  if (gSaved.fd < 0) return;
  bool written = ::ftruncate(gSaved.fd, 0) == 0 && WriteAll(gSaved.fd, image.data(), image.size());
  if (!written) {  // a full or read-only disk: the memory copy will do
    RemoveOurFile();
    ::close(gSaved.fd);
    gSaved.fd = -1;
  }
}

void RestoreScreen() {
  if (!gSaved.saved) return;
  ScreenImage fromFile{};
  if (gSaved.fd >= 0 && ReadAll(gSaved.fd, fromFile.data(), fromFile.size()) &&
      SameHeader(fromFile, gSaved.image)) {
    CopyToVideo(fromFile);
  } else {
    CopyToVideo(gSaved.image);
  }
  if (gSaved.fd >= 0) {
    RemoveOurFile();
    ::close(gSaved.fd);  // and the lock with it
  }
  gSaved = SavedScreen{};
}

void ShellToDos(double& inactivityDeadline) {
  NewLines(2);
  ColorPrint("Sysop has exited to DOS, please wait...", 0, 1, 11);
  SaveScreen();
  const NodeActivity before = SetNodeActivity(kActivityShell);
  const int port = static_cast<int>(std::lround(door.comPort));
  int status = 0;
  // The driver sends nothing while suspended: the waiting line leaves the
  // transmit ring first, or the caller would see half of it until the end.
  if (door.baudRate != 1) WaitForTransmitRing(port);
  ComSuspend(port, status);  // local mode: port 0 is no port, which is fine
  RunCommandInterpreter();
  ComResume(port, status);
  SetNodeActivity(before);
  RestoreScreen();
  NewLines(2);
  ColorPrint("Thank you for waiting!", 0, 1, 11);
  inactivityDeadline = std::floor(SecondsOfDay()) + door.inactivityTimeout;
}
