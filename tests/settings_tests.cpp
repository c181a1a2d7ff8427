// Settings of the scratch prefix that other test runs depend on.
#include "testing.h"

#include <string>

// Skipped unless asked for (--no-skip): ctest runs it around the 144 DPI layout run.
TEST_CASE("screen DPI of the scratch prefix (HKCU\\Control Panel\\Desktop LogPixels)" * doctest::test_suite("set-dpi") *
          doctest::skip())
{
    REQUIRE(!th::Args().empty());
    const DWORD dpi = static_cast<DWORD>(_wtoi(th::Args()[0].c_str()));
    REQUIRE(dpi >= 96);
    CHECK_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD, &dpi, sizeof dpi),
             LSTATUS{ERROR_SUCCESS});
}
