/*
 * Small POSIX helpers for whole files and directories: a read loop into a string, a parent-first
 * mkdir walk that forces the requested mode, an ownership and permission check on a directory, and
 * a write-to-temporary-then-rename replacement. Each returns a system failure as an Error built by
 * SysError, naming the operation, the path and the strerror text.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/uuid.h"

namespace velkor {
namespace {
Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}
}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::string& path, mode_t mode, std::vector<std::string>* created) {
  if (path.empty()) return Status::Ok();
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts one past the last slash found, so a leading '/' never splits: "/a/b" gives
    // "/a", then "/a/b"; "a/b" gives "a", then "a/b".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0) {
      // An existing entry is passed over; the stat below checks that the full path ends up a
      // directory.
      if (errno == EEXIST) continue;
      return SysError("mkdir", partial, errno);
    }
    // The umask may have taken bits away; the mode asked for is the mode meant.
    if (::chmod(partial.c_str(), mode) != 0) return SysError("chmod", partial, errno);
    if (created) created->push_back(partial);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", path, ENOTDIR);
  return Status::Ok();
}

Status CheckPrivateDirectory(const std::string& path) {
  struct stat st {};
  // lstat, so a symbolic link is reported rather than followed to its target.
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return Error("directory " + path + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return SysError("open", path, ENOTDIR);
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return Error("directory " + path + " is owned by uid " + std::to_string(st.st_uid) +
                 ", not by the agent's uid " + std::to_string(self));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error("directory " + path + " is writable by group or others (mode " + mode + ")");
  }
  return Status::Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = ".";
  size_t slash = path.rfind('/');
  // The temporary file's directory: "a/b" gives "a", "/b" gives "/", a bare name gives ".".
  if (slash != std::string::npos) dir = path.substr(0, slash == 0 ? 1 : slash);
  std::string tmp = dir + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-" +
                    NewUuidV4().substr(0, 8);
  // O_EXCL refuses an existing file of that name instead of writing into it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return SysError("write", path, err);
    }
    // A short write advances past the bytes taken and writes the rest.
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The descriptor is closed whether or not the flush worked.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  // A close error is reported only when fsync already succeeded.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return SysError("write", path, err);
  }
  // The temporary file sits in the same directory, so the rename replaces path in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, err);
  }
  return Status::Ok();
}

}  // namespace velkor
