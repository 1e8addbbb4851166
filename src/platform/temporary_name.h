// The one pattern of the names the commit makes beside a page, the same on
// every system, so that a stray one after a kill is recognisable.
#pragma once

#include <random>
#include <string>

namespace klammerer::platform {

// ".klammerer." and six letters or digits.
std::string temporary_name(std::minstd_rand& random);

}  // namespace klammerer::platform
