// The runtime at the front of the AppImage: a small ELF executable with a SquashFS image appended
// right where its own section header table ends. Run, it mounts that image read-only at a private
// mount point with FUSE, runs the image's AppRun with the arguments it was given (APPIMAGE, APPDIR
// and OWD set), forwards SIGTERM, SIGINT and SIGHUP to it, and unmounts when AppRun ends, leaving
// with AppRun's status. Where FUSE cannot be used it says so in one line and runs AppRun from a
// copy extracted into a private temporary directory instead (APPIMAGE_EXTRACT_AND_RUN=1 asks for
// that directly). `--appimage-extract` unpacks the image into squashfs-root/ here.
//
// The FUSE session is served by a child process rather than a thread: the runtime itself only
// waits, and once AppRun has ended it unmounts lazily and leaves with AppRun's status at once,
// while a process AppRun left behind that still reads from the image keeps being served by that
// child until it lets go (the child ends by itself then). The child also unmounts the image if
// the runtime is killed outright.

#define _GNU_SOURCE
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The SquashFS headers bring their own feature macros; ours are already in force.
#undef _POSIX_C_SOURCE
#include <squashfuse/ll.h>

enum { kExitRunFailed = 127, kMaxDepth = 128 };
// Decompressed blocks the FUSE server keeps (at most this many times the block size, 128 KiB).
enum { kCachedDataBlocks = 32, kCachedFragmentBlocks = 16 };
// How long the kernel may keep the answer that a name is not in the image (a day: the image never
// changes).
static const double kAbsentTimeout = 86400.0;

static const char* g_name = "appimage";  // the image's file name, for messages

static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", g_name, line);
}

// ---- the image inside this file ----------------------------------------------------------------

// Where the appended image starts: just past the section header table.
static bool image_offset(int fd, uint64_t* offset) {
    unsigned char ident[EI_NIDENT];
    if (pread(fd, ident, sizeof ident, 0) != (ssize_t)sizeof ident ||
        memcmp(ident, ELFMAG, SELFMAG) != 0) {
        say("cannot read its own ELF header");
        return false;
    }
    if (ident[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr h;
        if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h) return false;
        *offset = h.e_shoff + (uint64_t)h.e_shnum * h.e_shentsize;
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr h;
        if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h) return false;
        *offset = h.e_shoff + (uint64_t)h.e_shnum * h.e_shentsize;
    } else {
        say("unknown ELF class in its own header");
        return false;
    }
    return true;
}

// The library keeps one decompressed data block and three fragment blocks. The kernel asks for a
// page-aligned window around each page a program touches, which seldom lines up with the image's
// blocks, and the program, the web engine's processes and the dynamic loader read different files
// at once: with one block kept, most blocks were decompressed two or more times per launch. The
// cache holds `count` blocks, each allocated when first used. A cache that cannot be made is left
// empty, so that destroying the file system later frees nothing twice.
static bool resize_block_cache(sqfs_cache* cache, size_t count) {
    sqfs_cache_destroy(cache);
    if (sqfs_block_cache_init(cache, count) == SQFS_OK) return true;
    memset(cache, 0, sizeof *cache);
    return false;
}

// Opens the image appended to this file, with clear words for a file that has none or only part.
static sqfs_ll* open_image(int fd) {
    uint64_t offset = 0;
    if (!image_offset(fd, &offset)) return NULL;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        say("cannot read its own file: %s", strerror(errno));
        return NULL;
    }
    const uint64_t size = (uint64_t)st.st_size;
    if (offset >= size) {
        say("this file holds no image (it is the runtime alone)");
        return NULL;
    }
    struct squashfs_super_block sb;
    if (size - offset < sizeof sb ||
        pread(fd, &sb, sizeof sb, (off_t)offset) != (ssize_t)sizeof sb) {
        say("the image in this file is truncated (%llu bytes after the runtime)",
            (unsigned long long)(size - offset));
        return NULL;
    }
    if (sb.s_magic != SQUASHFS_MAGIC) {
        say("the data after the runtime (at byte %llu) is not a SquashFS image",
            (unsigned long long)offset);
        return NULL;
    }
    if (sb.bytes_used > size - offset) {
        say("the image in this file is truncated (%llu of %llu bytes)",
            (unsigned long long)(size - offset), (unsigned long long)sb.bytes_used);
        return NULL;
    }
    sqfs_ll* ll = calloc(1, sizeof *ll);
    if (!ll) {
        say("out of memory");
        return NULL;
    }
    const sqfs_err err = sqfs_init(&ll->fs, fd, (size_t)offset);
    if (err != SQFS_OK) {
        switch (err) {
            case SQFS_BADVERSION: say("the image has an unsupported SquashFS version"); break;
            case SQFS_BADCOMP: say("the image uses a compression this runtime cannot read"); break;
            default: say("the image in this file is damaged"); break;
        }
        free(ll);
        return NULL;
    }
    if (sqfs_ll_init(ll) != SQFS_OK || !resize_block_cache(&ll->fs.data_cache, kCachedDataBlocks) ||
        !resize_block_cache(&ll->fs.frag_cache, kCachedFragmentBlocks)) {
        say("cannot set up the image's inode table");
        sqfs_destroy(&ll->fs);
        free(ll);
        return NULL;
    }
    return ll;
}

// ---- extraction ---------------------------------------------------------------------------------

// A name that stays in the directory it is written to.
static bool safe_name(const char* name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == NULL;
}

static void join(char* out, size_t size, const char* dir, const char* name) {
    if (dir[0] == '\0') {
        snprintf(out, size, "%s", name);
    } else {
        snprintf(out, size, "%s/%s", dir, name);
    }
}

static bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Gives an extracted file or directory, open on fd, the image's modification time and
// permission bits (the mode last, so a read-only directory is filled first).
static bool finish_entry(int fd, const sqfs_inode* inode, mode_t perms, const char* path) {
    const struct timespec times[2] = {{.tv_nsec = UTIME_OMIT}, {.tv_sec = inode->base.mtime}};
    futimens(fd, times);
    if (fchmod(fd, perms) != 0) {
        say("cannot set the mode of %s: %s", path, strerror(errno));
        return false;
    }
    return true;
}

static bool extract_file(sqfs* fs, sqfs_inode* inode, int dirfd, const char* name, const char* path,
                         mode_t perms) {
    const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say("cannot create %s: %s", path, strerror(errno));
        return false;
    }
    static char buffer[128 * 1024];
    const uint64_t total = inode->xtra.reg.file_size;
    bool ok = true;
    for (uint64_t done = 0; ok && done < total;) {
        sqfs_off_t chunk =
            (sqfs_off_t)(total - done < sizeof buffer ? total - done : sizeof buffer);
        if (sqfs_read_range(fs, inode, (sqfs_off_t)done, &chunk, buffer) != SQFS_OK || chunk <= 0) {
            say("cannot read %s from the image", path);
            ok = false;
        } else if (!write_all(fd, buffer, (size_t)chunk)) {
            say("cannot write %s: %s", path, strerror(errno));
            ok = false;
        } else {
            done += (uint64_t)chunk;
        }
    }
    if (ok) ok = finish_entry(fd, inode, perms, path);
    close(fd);
    return ok;
}

static bool extract_symlink(sqfs* fs, sqfs_inode* inode, int dirfd, const char* name,
                            const char* path) {
    char target[PATH_MAX];
    size_t size = sizeof target;
    if (inode->xtra.symlink_size >= sizeof target ||
        sqfs_readlink(fs, inode, target, &size) != SQFS_OK) {
        say("cannot read the link %s from the image", path);
        return false;
    }
    // The link is written as it is, wherever it points; nothing is ever written through it.
    if (symlinkat(target, dirfd, name) != 0) {
        say("cannot create the link %s: %s", path, strerror(errno));
        return false;
    }
    return true;
}

static bool extract_tree(sqfs* fs, sqfs_inode* dir, int dirfd, const char* dirpath, int depth);

static bool extract_dir(sqfs* fs, sqfs_inode* inode, int dirfd, const char* name, const char* path,
                        mode_t perms, int depth) {
    if (mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) {
        say("cannot create the directory %s: %s", path, strerror(errno));
        return false;
    }
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say("cannot open the directory %s: %s", path, strerror(errno));
        return false;
    }
    bool ok = extract_tree(fs, inode, fd, path, depth + 1);
    ok = finish_entry(fd, inode, perms, path) && ok;
    close(fd);
    return ok;
}

// Writes the entries of the image directory `dir` into the open directory `dirfd`. Every file is
// created relative to a directory this extraction made itself, never through a link.
static bool extract_tree(sqfs* fs, sqfs_inode* dir, int dirfd, const char* dirpath, int depth) {
    if (depth > kMaxDepth) {
        say("the image nests directories too deeply at %s", dirpath);
        return false;
    }
    sqfs_dir d;
    if (sqfs_dir_open(fs, dir, &d, 0) != SQFS_OK) {
        say("cannot read the directory %s from the image", dirpath[0] ? dirpath : ".");
        return false;
    }
    sqfs_name namebuf;
    sqfs_dir_entry entry;
    sqfs_dentry_init(&entry, namebuf);
    sqfs_err err = SQFS_OK;
    bool ok = true;
    while (sqfs_dir_next(fs, &d, &entry, &err)) {
        const char* name = sqfs_dentry_name(&entry);
        char path[PATH_MAX];
        join(path, sizeof path, dirpath, name);
        if (!safe_name(name)) {
            say("refusing the entry \"%s\" in %s: it would land outside the directory", name,
                dirpath[0] ? dirpath : ".");
            ok = false;
            continue;
        }
        sqfs_inode inode;
        if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&entry)) != SQFS_OK) {
            say("cannot read %s from the image", path);
            ok = false;
            continue;
        }
        const mode_t type = sqfs_mode(inode.base.inode_type) & S_IFMT;
        // Permission bits and the sticky bit; set-id bits from an image are not carried over.
        const mode_t perms = inode.base.mode & 01777;
        bool done;
        if (S_ISDIR(type)) {
            done = extract_dir(fs, &inode, dirfd, name, path, perms, depth);
        } else if (S_ISREG(type)) {
            done = extract_file(fs, &inode, dirfd, name, path, perms);
        } else if (S_ISLNK(type)) {
            done = extract_symlink(fs, &inode, dirfd, name, path);
        } else if (S_ISFIFO(type)) {
            done = mkfifoat(dirfd, name, perms) == 0;
            if (!done) say("cannot create the pipe %s: %s", path, strerror(errno));
        } else {
            say("leaving out %s: device and socket entries are not extracted", path);
            done = true;
        }
        ok = ok && done;
    }
    if (err != SQFS_OK) {
        say("cannot read the directory %s from the image", dirpath[0] ? dirpath : ".");
        ok = false;
    }
    return ok;
}

// Extracts the whole image into the open directory `rootfd`, giving it the mode of the image's
// root unless `keep_root_mode`.
static bool extract_image(sqfs_ll* ll, int rootfd, const char* rootpath, bool keep_root_mode) {
    sqfs_inode root;
    if (sqfs_inode_get(&ll->fs, &root, sqfs_inode_root(&ll->fs)) != SQFS_OK) {
        say("cannot read the image's root directory");
        return false;
    }
    bool ok = extract_tree(&ll->fs, &root, rootfd, "", 0);
    if (!keep_root_mode && fchmod(rootfd, root.base.mode & 01777) != 0) {
        say("cannot set the mode of %s: %s", rootpath, strerror(errno));
        ok = false;
    }
    return ok;
}

// Removes `name` in `dirfd` and everything below it, following no link.
static void remove_tree(int dirfd, const char* name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            fchmod(fd, 0700);  // a read-only directory from the image must still be emptied
            DIR* d = fdopendir(fd);
            if (d) {
                for (struct dirent* e; (e = readdir(d)) != NULL;) {
                    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                        remove_tree(fd, e->d_name);
                    }
                }
                closedir(d);
            } else {
                close(fd);
            }
        }
        unlinkat(dirfd, name, AT_REMOVEDIR);
    } else {
        unlinkat(dirfd, name, 0);
    }
}

// ---- running AppRun -----------------------------------------------------------------------------

static const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

static void block_signals(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i)
        sigaddset(&set, kForwarded[i]);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, old);
}

// Starts a process that removes `dir` once `child` has ended, whatever becomes of the runtime: a
// runtime killed outright leaves it behind to do so. It waits on a descriptor of the child (so a
// pid used again cannot mislead it), in a session of its own (a signal to the runtime's process
// group does not end it), with its standard streams on /dev/null. -1 when it cannot be started.
static pid_t start_remover(pid_t child, const char* dir) {
    const int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
    if (pidfd < 0) return -1;
    const pid_t remover = fork();
    if (remover == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        struct pollfd ended = {.fd = pidfd, .events = POLLIN, .revents = 0};
        while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        remove_tree(AT_FDCWD, dir);
        _exit(0);
    }
    close(pidfd);
    return remover;
}

// Runs <appdir>/AppRun with `argv` (argv[0] aside) and returns its status the way a shell does:
// its exit code, or 128 + the signal that ended it. The forwarded signals are blocked on entry and
// delivered to AppRun once it runs. `unblocked` is the signal mask AppRun starts with. With
// `remove_after`, that directory is removed once AppRun has ended, by a process of its own.
static int run_apprun(const char* appdir, char** argv, const sigset_t* unblocked,
                      const char* remove_after) {
    char apprun[PATH_MAX];
    snprintf(apprun, sizeof apprun, "%s/AppRun", appdir);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        say("cannot start AppRun: %s", strerror(errno));
        return kExitRunFailed;
    }
    argv[0] = apprun;
    const pid_t child = fork();
    if (child < 0) {
        say("cannot start AppRun: %s", strerror(errno));
        close(report[0]);
        close(report[1]);
        return kExitRunFailed;
    }
    if (child == 0) {
        close(report[0]);
        sigprocmask(SIG_SETMASK, unblocked, NULL);
        execv(apprun, argv);
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(kExitRunFailed);
    }
    close(report[1]);
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == (ssize_t)sizeof exec_error) say("cannot run %s: %s", apprun, strerror(exec_error));
    const pid_t remover = remove_after ? start_remover(child, remove_after) : -1;
    int result = kExitRunFailed;

    sigset_t waited;
    sigemptyset(&waited);
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i)
        sigaddset(&waited, kForwarded[i]);
    sigaddset(&waited, SIGCHLD);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status)) {
                result = WEXITSTATUS(status);
                break;
            }
            if (WIFSIGNALED(status)) {
                result = 128 + WTERMSIG(status);
                break;
            }
            continue;
        }
        if (ended < 0 && errno != EINTR) break;
        siginfo_t info;
        const int sig = sigwaitinfo(&waited, &info);
        if (sig > 0 && sig != SIGCHLD) kill(child, sig);
    }
    // The copy is gone before the runtime leaves.
    if (remover > 0) {
        while (waitpid(remover, NULL, 0) < 0 && errno == EINTR) {
        }
    }
    return result;
}

static void set_environment(const char* appimage, const char* appdir) {
    setenv("APPIMAGE", appimage, 1);
    setenv("APPDIR", appdir, 1);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != NULL) setenv("OWD", cwd, 1);
}

// A fresh private (0700) directory <place>/<prefix>-<pid>-XXXXXX in the first place that takes
// it, tried in the order the application itself tries them: $TMPDIR when it is an absolute path
// (else /tmp), then the user's cache directory. The pid lets a later start of the application
// remove a copy whose runtime and remover were both killed. What mkdtemp made is checked through
// a descriptor: a directory of this user's own, mode 0700, not a link put in its place.
static bool private_dir(const char* prefix, char* out, size_t size) {
    const char* tmpdir = getenv("TMPDIR");
    const char* home = getenv("HOME");
    const char* cache_home = getenv("XDG_CACHE_HOME");
    char cache[PATH_MAX] = "";
    if (cache_home && cache_home[0] == '/') {
        snprintf(cache, sizeof cache, "%s", cache_home);
    } else if (home && home[0] != '\0') {
        snprintf(cache, sizeof cache, "%s/.cache", home);
    }
    const char* places[] = {tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp", cache};
    for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
        if (places[i][0] != '/') continue;
        snprintf(out, size, "%s/%s-%ld-XXXXXX", places[i], prefix, (long)getpid());
        if (mkdtemp(out) == NULL) {
            say("cannot create a directory in %s: %s", places[i], strerror(errno));
            continue;
        }
        const int fd = open(out, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        const bool mine = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
                          st.st_uid == geteuid() && (st.st_mode & 077) == 0;
        if (fd >= 0) close(fd);
        if (mine) return true;
        say("not using %s: the directory made in it was replaced", places[i]);
    }
    return false;
}

static int extract_and_run(sqfs_ll* ll, const char* appimage, char** argv,
                           const sigset_t* unblocked) {
    char dir[PATH_MAX];
    if (!private_dir(".extracted_rururav", dir, sizeof dir)) return kExitRunFailed;
    int status = kExitRunFailed;
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // The temporary copy stays private (0700), whatever mode the image's root has.
        if (extract_image(ll, fd, dir, true)) {
            set_environment(appimage, dir);
            status = run_apprun(dir, argv, unblocked, dir);
        }
        close(fd);
    } else {
        say("cannot open %s: %s", dir, strerror(errno));
    }
    remove_tree(AT_FDCWD, dir);
    return status;
}

// ---- FUSE ---------------------------------------------------------------------------------------

static char g_fuse_error[512];

// libfuse's own messages are kept for the one line said when mounting fails, not printed.
static void keep_fuse_message(enum fuse_log_level level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
static void keep_fuse_message(enum fuse_log_level level, const char* format, va_list args) {
    if (level > FUSE_LOG_ERR || g_fuse_error[0] != '\0') return;
    vsnprintf(g_fuse_error, sizeof g_fuse_error, format, args);
    g_fuse_error[strcspn(g_fuse_error, "\n")] = '\0';
}

// A name the image lacks is answered with an entry the kernel keeps, rather than an error it asks
// again about each time: the dynamic loader of every process looks for each host library in the
// image's library directory first, and the toolkit for its icons, themes and data in the image's
// share directory. The image never changes while mounted.
static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    sqfs_ll* ll = fuse_req_userdata(req);
    sqfs_inode dir;
    if (sqfs_ll_inode(ll, &dir, parent) == SQFS_OK && S_ISDIR(dir.base.mode)) {
        sqfs_name namebuf;
        sqfs_dir_entry entry;
        sqfs_dentry_init(&entry, namebuf);
        bool found = true;
        if (sqfs_dir_lookup(&ll->fs, &dir, name, strlen(name), &entry, &found) == SQFS_OK &&
            !found) {
            const struct fuse_entry_param absent = {.ino = 0, .entry_timeout = kAbsentTimeout};
            fuse_reply_entry(req, &absent);
            return;
        }
    }
    sqfs_ll_op_lookup(req, parent, name);
}

static struct fuse_lowlevel_ops g_ops = {
    .lookup = lookup,
    .forget = sqfs_ll_op_forget,
    .getattr = sqfs_ll_op_getattr,
    .readlink = sqfs_ll_op_readlink,
    .open = sqfs_ll_op_open,
    .read = sqfs_ll_op_read,
    .release = sqfs_ll_op_release,
    .opendir = sqfs_ll_op_opendir,
    .readdir = sqfs_ll_op_readdir,
    .releasedir = sqfs_ll_op_releasedir,
    .statfs = stfs_ll_op_statfs,
    .getxattr = sqfs_ll_op_getxattr,
    .listxattr = sqfs_ll_op_listxattr,
    .create = sqfs_ll_op_create,
};

static volatile sig_atomic_t g_detach = 0;

static void on_detach(int sig) {
    (void)sig;
    g_detach = 1;
}

// Unmounts lazily without closing the session: whoever still holds a file open keeps reading it.
static void detach(const char* mountpoint) {
    if (umount2(mountpoint, MNT_DETACH) != 0) {
        const pid_t helper = fork();
        if (helper == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                dup2(null_fd, STDOUT_FILENO);
                dup2(null_fd, STDERR_FILENO);
            }
            execlp("fusermount3", "fusermount3", "-u", "-q", "-z", "--", mountpoint, (char*)NULL);
            _exit(kExitRunFailed);
        }
        if (helper > 0) {
            while (waitpid(helper, NULL, 0) < 0 && errno == EINTR) {
            }
        }
    }
    rmdir(mountpoint);
}

// The serving child: answers the kernel until the file system is gone. Told to stop (SIGTERM, sent
// also when the runtime dies), it unmounts lazily and goes on serving whoever still holds files
// open.
static void serve(struct fuse_session* se, const char* mountpoint, pid_t runtime, int image_fd) {
    // It keeps nothing of the caller's open: whoever waits for the runtime's output or for a pipe
    // it inherited is not held up by a server that outlives it.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int i = 0; i < 3; ++i) dup2(null_fd, i);
        if (null_fd > 2) close(null_fd);
    }
    const int fuse_fd = fuse_session_fd(se);
    const unsigned low = (unsigned)(fuse_fd < image_fd ? fuse_fd : image_fd);
    const unsigned high = (unsigned)(fuse_fd < image_fd ? image_fd : fuse_fd);
    if (low > 3) close_range(3, low - 1, 0);
    if (high > low + 1) close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);

    struct sigaction sa = {.sa_handler = on_detach};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != runtime) g_detach = 1;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);

    struct fuse_buf buf = {.mem = NULL};
    bool detached = false;
    while (!fuse_session_exited(se)) {
        if (g_detach && !detached) {
            detached = true;
            detach(mountpoint);
        }
        const int res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR) continue;
        if (res <= 0) break;
        fuse_session_process_buf(se, &buf);
    }
    _exit(0);
}

// Mounts the image and runs AppRun on it; returns false (having said nothing) when FUSE cannot be
// used, with the reason in `why`.
static bool mount_and_run(sqfs_ll* ll, const char* appimage, char** argv, const sigset_t* unblocked,
                          int* status, char* why, size_t why_size) {
    struct stat st;
    const int probe = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe < 0) {
        snprintf(why, why_size, "/dev/fuse: %s", strerror(errno));
        return false;
    }
    const bool is_fuse = fstat(probe, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 10 &&
                         minor(st.st_rdev) == 229;
    close(probe);
    if (!is_fuse) {
        snprintf(why, why_size, "/dev/fuse is not the FUSE device");
        return false;
    }

    char mountpoint[PATH_MAX];
    if (!private_dir(".mount_rururav", mountpoint, sizeof mountpoint)) {
        snprintf(why, why_size, "no mount point");
        return false;
    }
    fuse_set_log_func(keep_fuse_message);
    char* fuse_argv[] = {"rururav-appimage", "-o",
                         "ro,nodev,nosuid,fsname=rururav-appimage,subtype=rururav", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    struct fuse_session* se = fuse_session_new(&args, &g_ops, sizeof g_ops, ll);
    if (!se) {
        snprintf(why, why_size, "%s", g_fuse_error[0] ? g_fuse_error : "no FUSE session");
        rmdir(mountpoint);
        return false;
    }
    // The mount helper used without root privileges speaks on stderr; its words go into `why`.
    fflush(stderr);
    const int saved_stderr = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    const int mounted = fuse_session_mount(se, mountpoint);
    if (saved_stderr >= 0) {
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
    }
    if (null_fd >= 0) close(null_fd);
    if (mounted != 0) {
        snprintf(why, why_size, "%s", g_fuse_error[0] ? g_fuse_error : "the mount was refused");
        fuse_session_destroy(se);
        rmdir(mountpoint);
        return false;
    }
    fcntl(fuse_session_fd(se), F_SETFD, FD_CLOEXEC);

    const pid_t runtime = getpid();
    const pid_t server = fork();
    if (server < 0) {
        snprintf(why, why_size, "cannot start serving the mount: %s", strerror(errno));
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        rmdir(mountpoint);
        return false;
    }
    if (server == 0) serve(se, mountpoint, runtime, ll->fs.fd);

    set_environment(appimage, mountpoint);
    *status = run_apprun(mountpoint, argv, unblocked, NULL);

    fuse_session_unmount(se);
    rmdir(mountpoint);
    // The server ends as soon as nothing uses the image any more: at once, unless AppRun left a
    // process behind that still does. That one keeps being served; the runtime does not wait.
    for (int tries = 0; tries < 200; ++tries) {
        const pid_t ended = waitpid(server, NULL, WNOHANG);
        if (ended == server || (ended < 0 && errno != EINTR)) break;
        const struct timespec pause = {.tv_nsec = 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return true;
}

// ---- the version record ------------------------------------------------------------------------

// The program's version as the image records it in the runtime's section .rururav_version
// ("rururav-version:<x.y.z>\0"), for `--version` answered without mounting or unpacking the image.
// False when this file has no such record (an image made without a version).
static bool recorded_version(int fd, char* version, size_t size) {
    Elf64_Ehdr h;
    if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h || h.e_ident[EI_CLASS] != ELFCLASS64 ||
        h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shstrndx >= h.e_shnum || h.e_shnum > 4096)
        return false;
    Elf64_Shdr names;
    if (pread(fd, &names, sizeof names, (off_t)(h.e_shoff + h.e_shstrndx * sizeof names)) !=
        (ssize_t)sizeof names)
        return false;
    static const char wanted[] = ".rururav_version";
    static const char prefix[] = "rururav-version:";
    for (unsigned i = 0; i < h.e_shnum; ++i) {
        Elf64_Shdr section;
        if (pread(fd, &section, sizeof section, (off_t)(h.e_shoff + i * sizeof section)) !=
            (ssize_t)sizeof section)
            return false;
        char name[sizeof wanted] = "";
        if (section.sh_name >= names.sh_size ||
            pread(fd, name, sizeof name, (off_t)(names.sh_offset + section.sh_name)) !=
                (ssize_t)sizeof name ||
            memcmp(name, wanted, sizeof wanted) != 0)
            continue;
        char record[128] = "";
        if (section.sh_size <= sizeof prefix || section.sh_size > sizeof record) return false;
        if (pread(fd, record, section.sh_size, (off_t)section.sh_offset) !=
            (ssize_t)section.sh_size)
            return false;
        record[sizeof record - 1] = '\0';
        if (memcmp(record, prefix, sizeof prefix - 1) != 0) return false;
        // The version is cut to what version holds (the record is zero-terminated above).
        const char* text = record + sizeof prefix - 1;
        const size_t length = strnlen(text, size - 1);
        memcpy(version, text, length);
        version[length] = '\0';
        return version[0] != '\0';
    }
    return false;
}

// ---- main ---------------------------------------------------------------------------------------

int main(int argc, char** argv) {
    (void)argc;
    char appimage[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", appimage, sizeof appimage - 1);
    if (length <= 0) {
        fprintf(stderr, "%s: cannot find its own file: %s\n", argv[0], strerror(errno));
        return kExitRunFailed;
    }
    appimage[length] = '\0';
    const char* slash = strrchr(appimage, '/');
    g_name = slash ? slash + 1 : appimage;

    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say("cannot open its own file: %s", strerror(errno));
        return kExitRunFailed;
    }
    // The program's own answer, without mounting or unpacking anything.
    char version[100];
    if (argv[0] && argv[1] && !argv[2] && strcmp(argv[1], "--version") == 0 &&
        recorded_version(fd, version, sizeof version)) {
        printf("rururav-bridge %s\n", version);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    sqfs_ll* ll = open_image(fd);
    if (!ll) return kExitRunFailed;

    if (argv[0] && argv[1] && strcmp(argv[1], "--appimage-extract") == 0) {
        if (mkdir("squashfs-root", 0700) != 0) {
            if (errno == EEXIST) {
                say("squashfs-root already exists here: move it away first");
            } else {
                say("cannot create squashfs-root: %s", strerror(errno));
            }
            return 1;
        }
        const int root = open("squashfs-root", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (root < 0) {
            say("cannot open squashfs-root: %s", strerror(errno));
            return 1;
        }
        const bool ok = extract_image(ll, root, "squashfs-root", false);
        close(root);
        return ok ? 0 : 1;
    }

    sigset_t unblocked;
    block_signals(&unblocked);
    char** app_argv = argv[0] ? argv : (char*[]){NULL, NULL};
    const char* choice = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (!choice || strcmp(choice, "1") != 0) {
        int status = 0;
        char why[600] = "";
        if (mount_and_run(ll, appimage, app_argv, &unblocked, &status, why, sizeof why))
            return status;
        say("cannot mount the image with FUSE (%s); running from an extracted copy instead", why);
    }
    return extract_and_run(ll, appimage, app_argv, &unblocked);
}
