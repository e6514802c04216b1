// The library's dynamic symbol table is its interface: exactly these 43
// names, three of them C++-mangled, and no other symbol. A caller that
// checks the exports, or puts another library in its place, relies on that.
#include "TestSupport.h"
#include "prnnet/prnnet.h"

#include <algorithm>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

namespace {

// Pins the shared library's exported names from two sides, with kExports as the single list both
// tests read. The first test has nm print the dynamic symbols and compares them with the list in
// both directions. The second loads the library, looks each name up, and ties the three mangled
// names to the functions the header declares. Adding or removing an export means changing this
// list and the count checked in the first test.
const std::set<std::string> kExports = {
    "EncodeOID",
    "_Z24BuildSingleGetRequestForPKcS0_Ph",
    "_Z18BuildGetRequestForiPPcPKcPh",
    "BuildSetRequestFor",
    "parseSnmpResponse",
    "parseSnmpGetRequest",
    "SNMPGetOperation",
    "SNMPSetOperation",
    "SNMPGetV4",
    "SNMPGetV6",
    "GetRemotePhysAddress",
    "FindSnmpAgentPro",
    "FindSnmpAgentProNBN",
    "FindSnmpAgentProEx1",
    "FindSnmpAgentProEx2",
    "FindSnmpAgentProEx2NBN",
    "FindSnmpAgent",
    "FindSnmpAgentEx",
    "FindSnmpAgentNBN",
    "FindZirca",
    "FindSnmpAgentV6",
    "FindSnmpAgentExV6",
    "NetworkConnect",
    "NetworkConnectNonBlock",
    "NetworkRead",
    "NetworkWrite",
    "NetworkClose",
    "NetworkReadStatus",
    "NetworkReadStatusEx",
    "NetworkReadStatusV2",
    "NetworkReadStatusV3",
    "NetworkReadStatusV4",
    "_Z24DecodeStatusFromDeviceIDPKcP14PRINTER_STATUS",
    "GetRAWPortNum",
    "GetModelName",
    "NameResolution",
    "IsValidIpAddrV6",
    "IpAddrV6Cmp",
    "IsIPv6Enabled",
    "IsNetworkConnected",
    "PingV4",
    "GetHostnameByIPv4",
    "FlushNetBiosNameCache",
};

TEST(Exports, DynamicSymbolTableHoldsExactlyTheInterface)
{
    // A set silently drops duplicates, so a name entered twice above shows up here as a count
    // below 43.
    ASSERT_EQ(kExports.size(), 43u);
    const std::set<std::string>& allowed = kExports;
    // Without --defined-only, nm would also list the symbols the library imports, and each would
    // count as unexpected.
    const auto run = testsupport::runProgram({ "/usr/bin/nm", "-D", "--defined-only", PRNNET_LIBRARY_PATH },
                                             std::chrono::milliseconds(20000));
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> defined;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line such as "0000000000001139 T EncodeOID" splits into three fields; a line with
        // fewer leaves name empty and is skipped.
        fields >> address >> type >> name;
        if (!name.empty())
            defined.insert(name);
    }
    std::set<std::string> extra, missing;
    // set_difference needs sorted ranges, which std::set iteration provides.
    std::set_difference(defined.begin(), defined.end(), allowed.begin(), allowed.end(),
                        std::inserter(extra, extra.end()));
    std::set_difference(allowed.begin(), allowed.end(), defined.begin(), defined.end(),
                        std::inserter(missing, missing.end()));
    EXPECT_TRUE(extra.empty()) << "unexpected: " << testing::PrintToString(extra);
    EXPECT_TRUE(missing.empty()) << "missing: " << testing::PrintToString(missing);
}

// The header's declarations are the ones the symbols were made from, and a
// program binds each name the way prnflash does (dlopen by file, dlsym).
TEST(Exports, BindableByName)
{
    // RTLD_NOW resolves undefined functions during loading, so an unresolvable one fails here and
    // not at a later call.
    void* handle = dlopen(PRNNET_LIBRARY_PATH, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const std::string& name : kExports)
        EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;

    struct Declared
    {
        void* address;
        const char* mangled;
    };
    // The addresses come from the header's signatures, so they match dlsym only if program and
    // handle share one loaded copy of the library.
    const Declared declared[] = {
        { reinterpret_cast<void*>(&BuildSingleGetRequestFor), "_Z24BuildSingleGetRequestForPKcS0_Ph" },
        { reinterpret_cast<void*>(&BuildGetRequestFor), "_Z18BuildGetRequestForiPPcPKcPh" },
        { reinterpret_cast<void*>(&DecodeStatusFromDeviceID),
          "_Z24DecodeStatusFromDeviceIDPKcP14PRINTER_STATUS" },
    };
    for (const Declared& d : declared)
        EXPECT_EQ(dlsym(handle, d.mangled), d.address) << d.mangled;
    dlclose(handle);
}

} // namespace
