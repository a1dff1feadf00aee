// Boost.URL ships as sources to compile into one program file.
#include <boost/url/src.hpp>
