// Character device regions, device nodes and opening them.
#include "kernel/types.h"
#include "kernel/chrdev.h"
#include "kernel/debug.h"
#include "kernel/module.h"

namespace kmodel {
namespace {

// Keeps two tables, character regions by number range and device nodes by path, and opens
// character devices through them. Opening a node takes a reference on its inode under the node
// lock, checks permission, then goes by the inode's type: a character inode is matched against the
// regions, a block inode goes to the registered opener. chrdev_open_dev enters at the region
// lookup with a temporary inode, so it needs no node and makes no permission check. Each table has
// its own mutex, and driver callbacks run with none of them held.
struct Region {
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
	std::string name;
	const struct file_operations *fops;

	// Subtracts instead of adding, so no sum can wrap: with baseminor 4 and count 4, minor 7 gives
	// 3 < 4 and is held, minor 8 gives 4 and is not.
	bool holds(unsigned int minor) const { return minor >= baseminor && minor - baseminor < count; }
	// Compares half-open ranges, so neighbours do not collide: 0 with count 256 and 256 with count
	// 256 are both accepted.
	bool overlaps(unsigned int base, unsigned int n) const
	{
		return base < baseminor + count && baseminor < base + n;
	}
};

struct Node {
	umode_t mode;
	dev_t dev;
	kuid_t uid;
	kgid_t gid;
	struct inode *inode;
};

std::mutex chrdev_mutex;	// guards regions; taken before the module lock
std::vector<Region> regions;

std::mutex nodes_mutex;
std::map<std::string, Node> nodes;

std::mutex opener_mutex;
BlkdevNodeOpener blkdev_opener;

bool major_taken(unsigned int major)
{
	for (auto &r : regions)
		if (r.major == major)
			return true;
	return false;
}

// Free majors for dynamic allocation, in the kernel's order of search.
int find_dynamic_major()
{
	for (unsigned int m = 254; m >= 234; m--)
		if (!major_taken(m))
			return (int)m;
	for (unsigned int m = 511; m >= 384; m--)
		if (!major_taken(m))
			return (int)m;
	return -EBUSY;
}

void clear_nodes()
{
	std::map<std::string, Node> old;
	{
		std::lock_guard<std::mutex> guard(nodes_mutex);
		old.swap(nodes);
	}
	// The inodes are put from the private copy, after nodes_mutex is released.
	for (auto &entry : old)
		iput(entry.second.inode);
}

const bool chrdev_checks = register_lifecycle_check({
	.name = "chrdev",
	.at_boot = [] { clear_nodes(); },
	.at_shutdown =
		[] {
			std::vector<Region> left;
			{
				std::lock_guard<std::mutex> guard(chrdev_mutex);
				// Emptying the table here also keeps one machine's leaked regions from being
				// reported again at the next shutdown.
				left.swap(regions);
			}
			for (auto &r : left)
				report("leak", "char device region %u:%u-%u \"%s\" still registered at shutdown", r.major,
				       r.baseminor, r.baseminor + r.count - 1, r.name.c_str());
			clear_nodes();
		},
});

struct file *open_char_inode(struct inode *inode, unsigned int f_flags)
{
	const struct file_operations *fops = nullptr;
	{
		std::lock_guard<std::mutex> guard(chrdev_mutex);
		for (auto &r : regions)
			if (r.major == MAJOR(inode->i_rdev) && r.holds(MINOR(inode->i_rdev))) {
				fops = r.fops;
				break;
			}
		// Pinned under the region lock, so that a module cannot finish
		// unregistering between the lookup and the reference.
		if (!fops || !try_module_get(fops->owner))
			return static_cast<struct file *>(ERR_PTR(-ENXIO));
	}
	// From here the region lock is free, so a driver's open may itself register or look up regions
	// without deadlocking.
	struct file *f = new_file(fops, inode, f_flags, nullptr);
	if (fops->open) {
		int err = fops->open(inode, f);
		if (err) {
			discard_unopened_file(f);
			return static_cast<struct file *>(ERR_PTR(err));
		}
	}
	return f;
}

} // namespace

int add_device_node(const std::string &path, umode_t mode, dev_t dev, kuid_t uid, kgid_t gid)
{
	if (!S_ISCHR(mode) && !S_ISBLK(mode))
		return -EINVAL;
	std::lock_guard<std::mutex> guard(nodes_mutex);
	if (nodes.count(path))
		return -EEXIST;
	// The table owns this first inode reference; remove_device_node or clear_nodes drops it.
	struct inode *inode = new_inode_pseudo();
	inode->i_mode = mode;
	inode->i_rdev = dev;
	inode->i_uid = uid;
	inode->i_gid = gid;
	nodes[path] = {mode, dev, uid, gid, inode};
	return 0;
}

int remove_device_node(const std::string &path)
{
	struct inode *inode;
	{
		std::lock_guard<std::mutex> guard(nodes_mutex);
		auto it = nodes.find(path);
		if (it == nodes.end())
			return -ENOENT;
		inode = it->second.inode;
		nodes.erase(it);
	}
	// Drops only the table's reference: an open that already took its own with ihold goes on with
	// a valid inode.
	iput(inode);
	return 0;
}

bool find_device_node(const std::string &path, DeviceNode *node)
{
	std::lock_guard<std::mutex> guard(nodes_mutex);
	auto it = nodes.find(path);
	if (it == nodes.end())
		return false;
	if (node)
		*node = {it->second.mode, it->second.dev, it->second.uid, it->second.gid};
	return true;
}

std::vector<std::string> device_node_paths()
{
	std::vector<std::string> paths;
	std::lock_guard<std::mutex> guard(nodes_mutex);
	for (auto &entry : nodes)
		paths.push_back(entry.first);
	return paths;
}

void set_blkdev_node_opener(BlkdevNodeOpener opener)
{
	std::lock_guard<std::mutex> guard(opener_mutex);
	blkdev_opener = std::move(opener);
}

struct file *open_device_node(const std::string &path, unsigned int f_flags)
{
	struct inode *inode;
	{
		std::lock_guard<std::mutex> guard(nodes_mutex);
		auto it = nodes.find(path);
		if (it == nodes.end())
			return nullptr;
		inode = it->second.inode;
		// Taken before the lock is released, since a concurrent remove_device_node could otherwise
		// drop the last reference while the open still uses the inode.
		ihold(inode);
	}
	struct file *f;
	int err = generic_permission(inode, open_flags_to_may(f_flags));
	if (err) {
		f = static_cast<struct file *>(ERR_PTR(err));
	} else if (S_ISCHR(inode->i_mode)) {
		f = open_char_inode(inode, f_flags);
	} else {
		BlkdevNodeOpener opener;
		{
			std::lock_guard<std::mutex> guard(opener_mutex);
			// Calls a copy, so the opener runs without opener_mutex and may be replaced meanwhile.
			opener = blkdev_opener;
		}
		f = opener ? opener(inode->i_rdev, f_flags) : static_cast<struct file *>(ERR_PTR(-ENXIO));
		// Null is reserved for a missing path, so an opener that returns null is turned into an
		// error.
		if (!f)
			f = static_cast<struct file *>(ERR_PTR(-ENXIO));
	}
	iput(inode);
	return f;
}

bool chrdev_registered(dev_t dev, std::string *name)
{
	std::lock_guard<std::mutex> guard(chrdev_mutex);
	for (auto &r : regions)
		if (r.major == MAJOR(dev) && r.holds(MINOR(dev))) {
			if (name)
				*name = r.name;
			return true;
		}
	return false;
}

} // namespace kmodel

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	// The room left is found by subtraction, which cannot wrap: baseminor MINORMASK leaves room
	// for a count of 1. This bound also keeps the sums in Region::overlaps in range.
	if (major >= CHRDEV_MAJOR_MAX || !count || baseminor > MINORMASK || count > MINORMASK + 1 - baseminor)
		return -EINVAL;
	std::lock_guard<std::mutex> guard(kmodel::chrdev_mutex);
	bool dynamic = major == 0;
	if (dynamic) {
		int m = kmodel::find_dynamic_major();
		if (m < 0)
			return m;
		major = (unsigned int)m;
	}
	for (auto &r : kmodel::regions)
		if (r.major == major && r.overlaps(baseminor, count))
			return -EBUSY;
	// Only the fops pointer is stored, so the table it points to must outlive the region.
	kmodel::regions.push_back({major, baseminor, count, name ? name : "", fops});
	return dynamic ? (int)major : 0;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	(void)name;
	std::lock_guard<std::mutex> guard(kmodel::chrdev_mutex);
	auto &rs = kmodel::regions;
	// Needs the same major, baseminor and count as at registration; part of a region, or an
	// unknown one, removes nothing.
	for (auto it = rs.begin(); it != rs.end(); ++it)
		if (it->major == major && it->baseminor == baseminor && it->count == count) {
			rs.erase(it);
			return;
		}
}

struct file *chrdev_open_dev(dev_t dev, unsigned int f_flags)
{
	struct inode *inode = new_inode_pseudo();
	inode->i_mode = S_IFCHR | 0600;
	inode->i_rdev = dev;
	struct file *f = kmodel::open_char_inode(inode, f_flags);
	iput(inode);
	return f;
}
