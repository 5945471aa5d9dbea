// A request clears the cancel flag as its operation starts, unless its caller
// has begun the operation on this thread; a Cancel pressed since then stands.
#include "managers/installer/operation_begun.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/state.h"

namespace qvt {
namespace {

TEST(OperationBegun, RequestKeepsACancelRaisedAfterTheCallerBegan) {
  set_cancel_operation(true);
  {
    const OperationBegun begun;
    {
      const OperationBegun nested;
    }
    begin_request_operation();
    EXPECT_TRUE(get_cancel_operation()) << "begun by the caller: the flag stands";
    // Another thread's request is not the caller's.
    std::thread([] { begin_request_operation(); }).join();
    EXPECT_FALSE(get_cancel_operation());
  }
  set_cancel_operation(true);
  begin_request_operation();
  EXPECT_FALSE(get_cancel_operation()) << "a request of its own clears it";
}

TEST(OperationBegun, InstallResultsStayWithTheirThread) {
  ComponentResults results;
  results.set("app", InstallResult::skipped, "APT недоступен");
  set_last_install_results_on_this_thread(results);
  std::thread([] { EXPECT_TRUE(last_install_results_on_this_thread().entries().empty()); }).join();
  ASSERT_EQ(last_install_results_on_this_thread().entries().size(), 1u);
  EXPECT_EQ(last_install_results_on_this_thread().find("app")->status, InstallResult::skipped);
}

}  // namespace
}  // namespace qvt
