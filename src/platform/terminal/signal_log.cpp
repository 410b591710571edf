#include "platform/terminal/signal_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "platform/os/dos.h"
#include "platform/os/posix.h"

namespace kx {

namespace {

void PutTwo(char* out, long long value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Appends text to buf at n, as far as it fits.
void Put(char* buf, std::size_t size, std::size_t& n, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length && n < size; ++i) buf[n++] = text[i];
}

// Whether the file's last bytes end a line. A line left half written (an
// entry cut short by the stop) gets its end before the signal's entry.
bool EndsLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last[2] = {};
  const off_t at = st.st_size >= 2 ? st.st_size - 2 : 0;
  const ssize_t got = ::pread(fd, last, sizeof last, at);
  return got == 2 && last[0] == '\r' && last[1] == '\n';
}

}  // namespace

bool ArmSignalLogEntry(SignalLogEntry& entry, const std::string& hostPath, std::string_view head) {
  DisarmSignalLogEntry(entry);
  const std::size_t slash = hostPath.rfind('/');
  const std::string folder = slash == 0 ? "/" : hostPath.substr(0, slash);
  const std::string leaf = hostPath.substr(slash + 1);
  if (slash == std::string::npos || leaf.size() >= sizeof entry.leaf ||
      head.size() > sizeof entry.head) {
    return false;
  }
  const int fd = OpenHostPath(folder, O_PATH | O_DIRECTORY);
  if (fd < 0) return false;
  entry.folderFd = fd;
  std::memcpy(entry.leaf, leaf.c_str(), leaf.size() + 1);
  std::memcpy(entry.head, head.data(), head.size());
  entry.headSize = head.size();
  RefreshUtcOffset(entry);
  // The handler reads the buffers only once it sees `armed`.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  entry.armed = 1;
  return true;
}

void DisarmSignalLogEntry(SignalLogEntry& entry) {
  entry.armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (entry.folderFd >= 0) ::close(entry.folderFd);
  entry.folderFd = -1;
}

void RefreshUtcOffset(SignalLogEntry& entry) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) != nullptr) entry.utcOffset = static_cast<int>(tm.tm_gmtoff);
}

const char* EndSignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal";
  }
}

void FormatTimeOnDate(long long localSeconds, char* out) {
  long long days = localSeconds / 86400;
  long long secs = localSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The civil date of a day count (days since 1970-01-01), proleptic
  // Gregorian, in eras of 400 years.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::memcpy(out, "hh:mm:ss on mm-dd-yyyy", kTimeOnDateSize);
  PutTwo(out, secs / 3600);
  PutTwo(out + 3, secs / 60 % 60);
  PutTwo(out + 6, secs % 60);
  PutTwo(out + 12, month);
  PutTwo(out + 15, day);
  PutTwo(out + 18, year / 100);
  PutTwo(out + 20, year);
}

// Runs inside a signal handler. The entry goes out in one write() on a file
// opened with O_APPEND: the kernel places it whole at the end of the file,
// never inside another writer's write. The program's own log entries reach
// the file only when their buffered stream is flushed, and _exit follows
// this without flushing, so an entry the run was still assembling is lost
// rather than split; if it was long enough to be flushed in part, the check
// of the last bytes ends that line first.
bool WriteSignalLogEntry(const SignalLogEntry& entry, int sig, char* when) {
  if (!entry.armed || entry.folderFd < 0) return false;
  // Only a regular file: a FIFO put in the log's place never makes the
  // handler wait.
  const int fd =
      ::openat(entry.folderFd, entry.leaf, O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  if (posix::CheckRegular(fd) != 0) {
    ::close(fd);
    return false;
  }
  char buf[sizeof entry.head + 64];
  std::size_t n = 0;
  if (!EndsLine(fd)) Put(buf, sizeof buf, n, "\r\n", 2);
  Put(buf, sizeof buf, n, entry.head, entry.headSize);
  const char* name = EndSignalName(sig);
  Put(buf, sizeof buf, n, name, std::strlen(name));
  Put(buf, sizeof buf, n, " at ", 4);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char time[kTimeOnDateSize];
  FormatTimeOnDate(static_cast<long long>(now.tv_sec) + entry.utcOffset, time);
  Put(buf, sizeof buf, n, time, sizeof time);
  Put(buf, sizeof buf, n, "\r\n", 2);
  const bool written = posix::WriteAll(fd, buf, n) == 0;
  if (written) (void)::fsync(fd);
  ::close(fd);
  if (written && when != nullptr) std::memcpy(when, time, sizeof time);
  return written;
}

}  // namespace kx
