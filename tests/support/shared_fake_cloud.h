// A base for test suites whose tests share one fake cloud: started before
// the suite's first test, stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include "support/fake_cloud_process.h"

namespace zolvet::test {

template <class Base = ::testing::Test>
class SharedFakeCloudSuite : public Base {
protected:
    static void SetUpTestSuite() { cloud_ = new FakeCloudProcess({"tok=u1"}); }
    static void TearDownTestSuite() {
        delete cloud_;
        cloud_ = nullptr;
    }

    static inline FakeCloudProcess* cloud_ = nullptr;
};

}  // namespace zolvet::test
