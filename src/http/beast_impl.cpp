// The one translation unit that compiles the transport libraries' own
// sources (separate compilation keeps every other file free of them).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
