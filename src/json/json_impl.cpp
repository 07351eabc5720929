// Boost.JSON's compiled part, built into the program instead of linked from
// the shared library, so the packages need nothing beyond what every
// Debian-based system has.
#include <boost/json/src.hpp>
