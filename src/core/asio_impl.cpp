// The one unit that compiles Asio's and Beast's own sources; every other unit
// sees declarations only (separate compilation keeps the build fast).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
