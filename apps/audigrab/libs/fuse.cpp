// libfuse 3, for `mount`.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>

#include <cerrno>

#include "libs/lazylib.h"

using ag::gFuse;

AG_FORWARD(gFuse, struct fuse_session*, fuse_session_new,
           (struct fuse_args* args, const struct fuse_lowlevel_ops* op, size_t op_size,
            void* userdata),
           (args, op, op_size, userdata), nullptr)
AG_FORWARD(gFuse, void, fuse_opt_free_args, (struct fuse_args* args), (args), void())
AG_FORWARD(gFuse, int, fuse_session_mount, (struct fuse_session* se, const char* mountpoint),
           (se, mountpoint), -1)
AG_FORWARD(gFuse, void, fuse_session_unmount, (struct fuse_session* se), (se), void())
AG_FORWARD(gFuse, void, fuse_session_destroy, (struct fuse_session* se), (se), void())
AG_FORWARD(gFuse, void, fuse_session_exit, (struct fuse_session* se), (se), void())
// The name fuse_lowlevel.h gives the 3.12 loop: the versioned symbol's own
// name where the library was built with versioned symbols.
#if defined(LIBFUSE_BUILT_WITH_VERSIONED_SYMBOLS)
AG_FORWARD(gFuse, int, fuse_session_loop_mt,
           (struct fuse_session* se, struct fuse_loop_config* config), (se, config), -ENOSYS)
#else
AG_FORWARD(gFuse, int, fuse_session_loop_mt_312,
           (struct fuse_session* se, struct fuse_loop_config* config), (se, config), -ENOSYS)
#endif
AG_FORWARD(gFuse, struct fuse_loop_config*, fuse_loop_cfg_create, (void), (), nullptr)
AG_FORWARD(gFuse, void, fuse_loop_cfg_destroy, (struct fuse_loop_config* config), (config),
           void())
AG_FORWARD(gFuse, int, fuse_daemonize, (int foreground), (foreground), -1)
AG_FORWARD(gFuse, void*, fuse_req_userdata, (fuse_req_t req), (req), nullptr)
AG_FORWARD(gFuse, int, fuse_reply_err, (fuse_req_t req, int err), (req, err), -ENOSYS)
AG_FORWARD(gFuse, int, fuse_reply_buf, (fuse_req_t req, const char* buf, size_t size),
           (req, buf, size), -ENOSYS)
AG_FORWARD(gFuse, int, fuse_reply_attr,
           (fuse_req_t req, const struct stat* attr, double attr_timeout),
           (req, attr, attr_timeout), -ENOSYS)
AG_FORWARD(gFuse, int, fuse_reply_entry, (fuse_req_t req, const struct fuse_entry_param* e),
           (req, e), -ENOSYS)
AG_FORWARD(gFuse, int, fuse_reply_open, (fuse_req_t req, const struct fuse_file_info* fi),
           (req, fi), -ENOSYS)
AG_FORWARD(gFuse, int, fuse_reply_statfs, (fuse_req_t req, const struct statvfs* stbuf),
           (req, stbuf), -ENOSYS)
AG_FORWARD(gFuse, size_t, fuse_add_direntry,
           (fuse_req_t req, char* buf, size_t bufsize, const char* name, const struct stat* stbuf,
            off_t off),
           (req, buf, bufsize, name, stbuf, off), 0)
AG_FORWARD(gFuse, int, fuse_lowlevel_notify_inval_entry,
           (struct fuse_session* se, fuse_ino_t parent, const char* name, size_t namelen),
           (se, parent, name, namelen), -ENOSYS)
AG_FORWARD(gFuse, int, fuse_lowlevel_notify_inval_inode,
           (struct fuse_session* se, fuse_ino_t ino, off_t off, off_t len), (se, ino, off, len),
           -ENOSYS)
