// The driver's one logging helper: every message goes to the kernel log
// with the "ztk" prefix and its level tag. A few notices carry the INFO tag
// but are printed at warning level (LOG_WARN_INFO). Messages that a single
// condition can repeat for every bio are rate-limited per call site, as the
// kernel's printk_ratelimited limits them (LOG_ERROR_RATELIMITED).
#pragma once
#include "kernel/types.h"
#include "kernel/printk.h"

#define ZTK_LOG_PREFIX "ztk"

#define LOG_ERROR(fmt, ...) \
	printk(KERN_ERR "%s: ERROR: " fmt "\n", ZTK_LOG_PREFIX, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) \
	printk(KERN_INFO "%s: INFO: " fmt "\n", ZTK_LOG_PREFIX, ##__VA_ARGS__)
#define LOG_WARN_INFO(fmt, ...) \
	printk(KERN_WARNING "%s: INFO: " fmt "\n", ZTK_LOG_PREFIX, ##__VA_ARGS__)
#define LOG_ERROR_RATELIMITED(fmt, ...) \
	printk_ratelimited(KERN_ERR "%s: ERROR: " fmt "\n", ZTK_LOG_PREFIX, ##__VA_ARGS__)
