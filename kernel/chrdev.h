// Character device regions and the device-node table.
//
// Opening a character node finds the region that holds its device number,
// pins the owner module of the region's operations (a module being removed
// refuses with -ENXIO) and calls f_op->open. Opening a block node goes to
// the opener the block layer registers.
#pragma once
#include "kernel/types.h"
#include "kernel/fs.h"

#define CHRDEV_MAJOR_MAX 512

// Registers minors baseminor .. baseminor + count - 1 of major. Major 0
// allocates a free major and returns it; otherwise returns 0. A range
// overlapping a registered one gives -EBUSY.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}

// Opens the character device dev as a node would (open called, owner
// pinned); returns the file or an ERR_PTR (-ENXIO: no such device).
struct file *chrdev_open_dev(dev_t dev, unsigned int f_flags);

namespace kmodel {

// Device nodes by path. mode is S_IFCHR or S_IFBLK with permissions; dev
// is a kernel device number (MKDEV); uid and gid own the node. Adding an
// existing path: -EEXIST; a mode that is neither: -EINVAL.
int add_device_node(const std::string &path, umode_t mode, dev_t dev, kuid_t uid = GLOBAL_ROOT_UID,
		    kgid_t gid = GLOBAL_ROOT_GID);
int remove_device_node(const std::string &path);
struct DeviceNode {
	umode_t mode;
	dev_t dev;
	kuid_t uid;
	kgid_t gid;
};
bool find_device_node(const std::string &path, DeviceNode *node);
std::vector<std::string> device_node_paths();

// Opens the node at path: the file, an ERR_PTR (-EACCES when the node's
// owner, group and mode do not allow current the access f_flags ask for),
// or null when no node is there.
struct file *open_device_node(const std::string &path, unsigned int f_flags);

// Opens a block device node: returns the open file or an ERR_PTR. Without
// an opener, block nodes give -ENXIO.
using BlkdevNodeOpener = std::function<struct file *(dev_t dev, unsigned int f_flags)>;
void set_blkdev_node_opener(BlkdevNodeOpener opener);

// Whether a character region holds dev, and its name.
bool chrdev_registered(dev_t dev, std::string *name = nullptr);

} // namespace kmodel
