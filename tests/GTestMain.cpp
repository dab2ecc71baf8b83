// main() of the GoogleTest executables. A run in which every selected test
// skipped ends with the skip code (77, the tests' SKIP_RETURN_CODE), so that
// CTest reports it as skipped, not passed; the reasons are printed last.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (rc != 0 || unit.test_to_run_count() == 0 || unit.skipped_test_count() != unit.test_to_run_count())
        return rc;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(t);
            if (!info.should_run())
                continue;
            const ::testing::TestResult& result = *info.result();
            std::string why;
            for (int p = 0; p < result.total_part_count(); ++p)
                if (result.GetTestPartResult(p).skipped())
                    why = result.GetTestPartResult(p).message();
            std::printf("SKIP: %s.%s: %s\n", suite.name(), info.name(), why.empty() ? "skipped" : why.c_str());
        }
    }
    std::fflush(stdout);
    return 77;
}
