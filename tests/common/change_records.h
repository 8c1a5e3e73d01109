// Change records as the agent gets them compare and print by their fields
// (found by lookup in the records' namespace).
#pragma once
#include "driver/ztkdriver.h"

#include <ostream>

inline bool operator==(const struct change_record_usr_v2 &a, const struct change_record_usr_v2 &b)
{
	return a.major == b.major && a.minor == b.minor && a.start_sector == b.start_sector &&
	       a.num_sectors == b.num_sectors;
}

inline std::ostream &operator<<(std::ostream &os, const struct change_record_usr_v2 &r)
{
	return os << r.major << ":" << r.minor << "[" << r.start_sector << "+" << r.num_sectors << "]";
}
