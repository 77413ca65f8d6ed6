#include "tests/support/framework.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_manager.h"
using namespace CORE;
using namespace support;
TEST(Smoke, Echo) {
    LogCapture log;
    NodeManager nm;
    RunningFramework f{{.flags = kStartSessionSide}};
    auto c = awaitSessionChannel();
    ASSERT_TRUE(c);
    std::vector<uint8_t> big(20'000'000, 7);
    auto a = ask(kNodeEcho, L"Hi", {}, {.channel = c.get(), .attachment = big});
    EXPECT_EQ(a.result, respType::Ok);
    EXPECT_TRUE(a.attachment == big);
    nm.restart();
    auto d = awaitSessionChannel(c);
    ASSERT_TRUE(d);
    EXPECT_EQ(ask(kNodeEcho, L"Hi", {}, {.channel = d.get()}).result, respType::Ok);
    EXPECT_TRUE(nm.stop());
}
