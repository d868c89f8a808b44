#include "net/io.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace kestrune::net::detail {

asio::io_context& ioContext() {
  // Created once and never destroyed: the threads serve until the process ends.
  struct Pool {
    asio::io_context context{2};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  static Pool* pool = [] {
    auto* p = new Pool;
    for (int i = 0; i < 2; ++i) std::thread([p] { p->context.run(); }).detach();
    return p;
  }();
  return pool->context;
}

Strand makeStrand() { return asio::make_strand(ioContext()); }

}  // namespace kestrune::net::detail
