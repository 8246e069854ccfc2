// The records the desktop host writes itself hold what the shared protocol says of them, as the
// application's do (mewlark-app/tests/page_records_test.cpp): the monitors of list_monitors and
// the hover state of "mewlark:native-hover".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mewlark/host/shell.h"
#include "page_record_check.h"

namespace mewlark::host {
namespace {

using mewlark::testing::sent;

TEST(HostPageRecords, MonitorsAndHoverAreWrittenAsTheProtocolDescribesThem) {
  const Json records = mewlark::testing::protocol_records();
  const struct {
    std::string record;
    Json value;
  } cases[] = {
      {"MonitorInfo", sent(monitor_info_json({1, "HDMI-1", -1920, 0, 1920, 1080, 1.25, true}))},
      {"NativeHoverEvent", sent(native_hover_payload(true))},
      {"NativeHoverEvent", sent(native_hover_payload(false))},
  };
  for (const auto& c : cases) {
    mewlark::testing::RecordCheck check(records, true);
    check.record(c.value, c.record, c.record);
    EXPECT_EQ(check.problems, std::vector<std::string>{}) << c.value.dump();
  }
}

}  // namespace
}  // namespace mewlark::host
