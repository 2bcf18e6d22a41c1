// Read by scripts/check-libcxx.py before every source file of its macOS pass,
// after the file's own system and library headers. From here on the file
// compiles as it would on macOS: __APPLE__ is set, Linux's own macros are
// gone, the names macOS spells differently are mapped onto glibc's, and the
// names macOS lacks are poisoned, so using one is an error. Apple-only
// headers come from include/ beside this file.
//
// Add to the lists below what a new macOS file needs or what new Linux-only
// code must not reach; every entry says what it stands for.
#pragma once

// macOS declares major(), minor() and makedev() in <sys/types.h>.
#include <sys/sysmacros.h>
// off_t, for struct radvisory below.
#include <sys/types.h>

#undef __linux__
#undef __linux
#undef linux
#undef __gnu_linux__
#undef __unix__  // Apple clang does not define it; use __APPLE__ or POSIX names
#define __APPLE__ 1
#define __MACH__ 1

// struct stat: macOS names the timestamps st_*timespec (st_mtime and the
// other second-only names exist on both).
#define st_atimespec st_atim
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim

// Socket options and flags of macOS that glibc does not have.
#define SO_NOSIGPIPE 0x1022
#define F_FULLFSYNC 51
#define F_NOCACHE 48

// Advisory reads (<sys/fcntl.h>): asks the system to read a range of a file
// into its cache ahead of the reads.
#define F_RDADVISE 44
struct radvisory {
  off_t ra_offset;
  int ra_count;
};

// Linux-only names. macOS has none of these, so a file of the macOS build
// must not use them (the Linux side belongs in a *_linux.cpp file or under
// #ifdef __linux__).
#undef O_PATH
#undef O_TMPFILE
#undef O_DIRECT
#undef O_NOATIME
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef CLOCK_BOOTTIME
#undef CPU_ZERO
#undef CPU_SET
#undef CPU_ISSET
#undef CPU_COUNT
#undef TEMP_FAILURE_RETRY
#undef SO_PEERCRED
#pragma GCC poison O_PATH O_TMPFILE O_DIRECT O_NOATIME SOCK_CLOEXEC SOCK_NONBLOCK
#pragma GCC poison CLOCK_BOOTTIME CPU_ZERO CPU_SET CPU_ISSET CPU_COUNT cpu_set_t
#pragma GCC poison TEMP_FAILURE_RETRY SO_PEERCRED
#pragma GCC poison st_atim st_mtim st_ctim
#pragma GCC poison pipe2 accept4 dup3 ppoll sched_getaffinity sched_setaffinity
#pragma GCC poison inotify_init inotify_init1 inotify_add_watch inotify_rm_watch
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait
#pragma GCC poison signalfd eventfd timerfd_create timerfd_settime prctl
#pragma GCC poison memfd_create fallocate posix_fadvise copy_file_range statx syncfs
#pragma GCC poison getrandom get_nprocs program_invocation_name mempcpy
#pragma GCC poison clock_nanosleep sigtimedwait sigwaitinfo timer_create
#pragma GCC poison sem_timedwait pthread_mutex_timedlock pthread_getattr_np
#pragma GCC poison sched_getcpu gettid pthread_tryjoin_np pthread_timedjoin_np
