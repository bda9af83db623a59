// The compiled part of Boost.URL, built once for every user of <boost/url.hpp> in tavrin.
#include <boost/url/src.hpp>
