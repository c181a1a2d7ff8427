// CleanupVORN run by a service account: the program itself (src/main.cpp),
// with the account check answering yes. Linked with --allow-multiple-definition
// (tests/CMakeLists.txt): this definition comes first and is the one used; the
// rest of src/account.cpp is the library's own.
#include "account.h"

bool RunsAsServiceAccount()
{
    return true;
}
