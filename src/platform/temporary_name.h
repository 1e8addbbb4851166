// The one pattern of the names the commit makes beside a page, the same on
// every system, so that a stray one after a kill is recognisable.
#pragma once

#include <random>
#include <string>

namespace klammerer::platform {

// ".klammerer." and six letters or digits, into `name`. Made before the
// file or link of that name is, so that nothing allocates once it exists.
void temporary_name(std::minstd_rand& random, std::string& name);

}  // namespace klammerer::platform
