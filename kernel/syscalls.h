// The system calls user programs make. Each returns -1 and sets errno on
// failure, as libc does. Paths: device nodes of the model, "/proc/kallsyms",
// and otherwise host files.
//
// Signals: when a call returns to user space, the calling thread's pending
// signals are delivered. A handler function set with sys_sigaction runs on
// that thread; SIG_IGN and SIG_DFL discard the signal (no signal stops or
// kills an emulated process).
#pragma once
#include "kernel/types.h"
#include <csignal>
#include <sys/stat.h>

int sys_open(const char *path, int flags, mode_t mode = 0);
int sys_close(int fd);
// cmd is truncated to the kernel's unsigned int; the result to libc's int.
int sys_ioctl(int fd, unsigned long cmd, unsigned long arg);
ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
ssize_t sys_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t offset);
off_t sys_lseek(int fd, off_t offset, int whence);
// dev is a user-space device number (makedev() of <sys/sysmacros.h>).
// A character or block node needs CAP_MKNOD (EPERM otherwise) and belongs
// to its maker's filesystem ids.
int sys_mknod(const char *path, mode_t mode, dev_t dev);
int sys_fallocate(int fd, int mode, off_t offset, off_t len);
int sys_fsync(int fd);
int sys_dup(int fd);
int sys_sigaction(int sig, const struct sigaction *act, struct sigaction *oldact);
pid_t sys_getpid(void);
pid_t sys_gettid(void);
pid_t sys_getppid(void);
