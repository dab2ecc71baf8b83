// The system reader list: enumeration, Ids with gaps, text clean-up and
// the list operations.
#include "StandInPlatform.h"

#include "engine/DriverCom.h"
#include "readers/SCDevice.h"

#include "protocol.h"

#include <gtest/gtest.h>

namespace {

// A null id or service leaves that field unset, which stands for a device lacking it. The
// description and manufacturer are assigned without such a check, so pass text for them.
EnumeratedDevice Device(const char* id, const char* desc = "Reader", const char* mfg = "Maker",
                        const char* service = "svc")
{
    EnumeratedDevice d;
    if (id)
        d.InstanceId = id;
    d.HasDriver = true;
    d.DriverDescription = desc;
    d.Manufacturer = mfg;
    if (service)
        d.Service = service;
    return d;
}

// A driver that answers the version query and describes the readers whose
// instance name starts with "OK".
Answer Driver(const Request& r)
{
    if (r.code == IOCTL_MONITOR_VERSION)
        return {true, Utf16Bytes("1.5.0.0")};
    std::string name;
    // The name arrives as UTF-16. Taking the low byte of each unit is enough for the ASCII names
    // used here, and the loop ends at a zero byte or before an incomplete unit.
    for (size_t i = 0; i + 1 < r.in.size() && r.in[i]; i += 2)
        name += static_cast<char>(r.in[i]);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (name.rfind("OK", 0) != 0)
        return {false, {}};
    if (r.code == IOCTL_MONITOR_VENDOR_NAME)
        return {true, {'V', 0}};
    if (r.code == IOCTL_MONITOR_IFD_TYPE)
        return {true, {'T', 0}};
    // Every other request gets the length of the name as its number. "OK-A" has 4 characters,
    // which with the V and T above gives the list name "V T 4".
    return {true, U32(static_cast<uint32_t>(name.size()))};
}

// A CSCDevice enumerates in its constructor, so tests fill platform->devices first and create the
// list afterwards.
class SCDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform = std::make_shared<CStandInPlatform>();
        platform->script = Driver;
        SetPlatform(platform);
    }
    void TearDown() override { SetPlatform(nullptr); }
    std::shared_ptr<CStandInPlatform> platform;
};

TEST_F(SCDeviceTest, IdsAreSetPositionsAndGapsStay)
{
    EnumeratedDevice noDriver = Device("OK-nodriver");
    noDriver.HasDriver = false;
    // The seven devices take positions 0 to 6. Those without an id, refused by the driver, without
    // a driver or with too long an id are skipped at 1, 2, 3 and 6. The three that remain keep
    // their positions as Ids: 0, 4 and 5.
    platform->devices = {Device("OK-A"),
                         Device(nullptr),
                         Device("BAD"),
                         noDriver,
                         Device("OK-B", "Desc", "Mfg", nullptr),
                         Device(("OK" + std::string(257, 'x')).c_str()),   // 259 units: fits
                         Device(("OK" + std::string(258, 'x')).c_str())};  // 260: does not
    CSCDevice list;
    ASSERT_EQ(list.GetCount(), 3u);
    EXPECT_EQ(list.GetAt(0)->Id, 0);
    EXPECT_EQ(*list.GetAt(0)->Name, "V T 4");
    EXPECT_EQ(*list.GetAt(0)->Product, "Reader");
    EXPECT_EQ(*list.GetAt(0)->Manufacturer, "Maker");
    EXPECT_EQ(*list.GetAt(0)->Service, "svc");
    EXPECT_EQ(list.GetAt(1)->Id, 4);
    // A missing service is no reason to skip a device; the field just stays without a value.
    EXPECT_FALSE(list.GetAt(1)->Service.has_value());
    EXPECT_EQ(list.GetAt(2)->Id, 5);
    // GetAt takes a place in the list, not an Id: place 2 holds Id 5, and place 3 is past the end
    // and gives null.
    EXPECT_EQ(list.GetAt(3), nullptr);
    EXPECT_EQ(list.IsLive(), 1);
    EXPECT_FALSE(list.AnyMonitored());
    EXPECT_FALSE(list.AnyRemoved());
}

TEST_F(SCDeviceTest, EmptyWithoutDriverOrDeviceSet)
{
    // The device stays available throughout, so each empty list comes from the single condition
    // changed just before it.
    platform->devices = {Device("OK-A")};
    platform->driverPresent = false;
    EXPECT_EQ(CSCDevice().GetCount(), 0u);
    platform->driverPresent = true;
    platform->setAvailable = false;
    EXPECT_EQ(CSCDevice().GetCount(), 0u);
    platform->setAvailable = true;
    // Only the version query fails here. The reader itself would still answer, yet the list stays
    // empty.
    platform->script = [](const Request& r) { return r.code == IOCTL_MONITOR_VERSION ? Answer{false, {}} : Driver(r); };
    EXPECT_EQ(CSCDevice().GetCount(), 0u);
}

TEST_F(SCDeviceTest, RefreshEnumeratesAgain)
{
    platform->devices = {Device("OK-A")};
    CSCDevice list;
    // Marked so that the check after Refresh shows the entries were built anew and not merged with
    // the old ones.
    list.GetAt(0)->Monitored = 1;
    platform->devices = {Device("OK-A"), Device("OK-B")};
    list.Refresh();
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_FALSE(list.AnyMonitored());
}

TEST_F(SCDeviceTest, SetupTextsAreCleaned)
{
    // The text after the first semicolon is kept, later semicolons included; text without one
    // stays whole.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"@oem12.inf,%desc%;Plain Reader", "Plain Reader"},
        {"No semicolon", "No semicolon"},
        {"a;b;c", "b;c"},
        {";", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CleanSetupText(c.in), c.want) << c.in;

    // The id begins with "OK" both before and after the cut, so the driver answers for either form
    // and the test rests on the cleaned fields alone.
    platform->devices = {Device("OK;OK-inst", "@r;Desc", "@m;Mfg", "@s;Svc")};
    CSCDevice list;
    ASSERT_EQ(list.GetCount(), 1u);
    const ReaderInfo* r = list.GetAt(0);
    EXPECT_EQ(*r->InstanceId, "OK-inst");
    EXPECT_EQ(*r->Product, "Desc");
    EXPECT_EQ(*r->Manufacturer, "Mfg");
    EXPECT_EQ(*r->Service, "Svc");
}

class ListOps : public SCDeviceTest {
protected:
    void SetUp() override
    {
        // The base SetUp creates the platform that the next line fills, so it must run first.
        SCDeviceTest::SetUp();
        platform->devices = {Device("OK-0"), Device("OK-1"), Device("OK-2")};
        list = std::make_unique<CSCDevice>();
        ASSERT_EQ(list->GetCount(), 3u);
    }
    std::unique_ptr<CSCDevice> list;
};

TEST_F(ListOps, RemoveErasesOrRetires)
{
    // Remove takes an Id and returns 3 when no entry has it, leaving the list as it was.
    EXPECT_EQ(list->Remove(-1), 3);
    EXPECT_EQ(list->Remove(7), 3);
    EXPECT_EQ(list->GetCount(), 3u);

    // Not monitored: erased; the ones behind move up and keep their Ids.
    EXPECT_EQ(list->Remove(1), 0);
    ASSERT_EQ(list->GetCount(), 2u);
    // From here on Id and place differ: Id 2 is at place 1. The Remove(2) calls below therefore
    // reach this entry, although the list has only two places.
    EXPECT_EQ(list->GetAt(1)->Id, 2);

    // Monitored: kept, Removed instead of Monitored.
    list->GetAt(1)->Monitored = 1;
    EXPECT_TRUE(list->AnyMonitored());
    EXPECT_EQ(list->Remove(2), 0);
    ASSERT_EQ(list->GetCount(), 2u);
    EXPECT_EQ(list->GetAt(1)->Removed, 1);
    EXPECT_EQ(list->GetAt(1)->Monitored, 0);
    EXPECT_FALSE(list->AnyMonitored());
    EXPECT_TRUE(list->AnyRemoved());
    // Removing a retired reader again keeps it.
    EXPECT_EQ(list->Remove(2), 0);
    EXPECT_EQ(list->GetCount(), 2u);
}

TEST_F(ListOps, AddCopiesWithTheNextId)
{
    EXPECT_EQ(list->Add(nullptr), 3);
    ReaderInfo probe;
    probe.Name = "N";
    probe.Product = "P";
    probe.InstanceId = "I";
    // The probe's own Id would clash with the first reader. Add ignores it and gives the copy 3,
    // one above the largest Id in the list, while the Removed mark is copied as it is.
    probe.Id = 0;
    probe.Removed = 1;
    ASSERT_EQ(list->Add(&probe), 0);
    ReaderInfo* added = list->GetAt(3);
    ASSERT_NE(added, nullptr);
    EXPECT_NE(added, &probe);
    EXPECT_EQ(added->Id, 3);
    EXPECT_EQ(*added->Name, "N");
    EXPECT_EQ(*added->Product, "P");
    EXPECT_FALSE(added->Manufacturer.has_value());
    EXPECT_EQ(added->Removed, 1);

    platform->devices.clear();
    CSCDevice empty;
    ASSERT_EQ(empty.Add(&probe), 0);
    // Into an empty list the first added reader gets 1, whereas enumeration starts at 0.
    EXPECT_EQ(empty.GetAt(0)->Id, 1);
    // Ids compare as unsigned: -1 is the largest.
    probe.Id = -1;
    platform->devices = {Device("OK-0")};
    CSCDevice one;
    // As unsigned this is 0xFFFFFFFF, the largest Id there can be, so one more wraps round to 0.
    one.GetAt(0)->Id = -1;
    ASSERT_EQ(one.Add(&probe), 0);
    EXPECT_EQ(one.GetAt(1)->Id, 0);
}

// The match is by prefix, in one direction and with case: "OK-1" in the list matches "OK-1\more",
// but not the shorter "OK-" and not "ok-1". A null probe or one without an instance id matches
// nothing.
TEST_F(ListOps, ContainsMatchesListIdsThatBeginTheProbe)
{
    struct Case {
        const char* probe;
        bool want;
    } cases[] = {
        {"OK-1", true},  {"OK-1\\more", true},  // the list's id is a prefix of the probe's
        {"OK-", false},                         // the probe's id is a prefix of the list's
        {"ok-1", false}, {"OK-9", false},
    };
    for (const auto& c : cases) {
        ReaderInfo probe;
        probe.InstanceId = c.probe;
        EXPECT_EQ(list->Contains(&probe), c.want) << c.probe;
    }
    EXPECT_FALSE(list->Contains(nullptr));
    ReaderInfo noId;
    EXPECT_FALSE(list->Contains(&noId));
    ReaderInfo probe;
    probe.InstanceId = "OK-1";
    // Monitored first, so that Remove retires the entry instead of erasing it. It is still in the
    // list, but Contains no longer finds it.
    list->GetAt(1)->Monitored = 1;
    list->Remove(1);
    EXPECT_FALSE(list->Contains(&probe));
}

// The flag picks the section name, and the executable's file name is replaced by the inf's. Both
// kinds of slash end the directory, and a path with a space is passed without quotes.
TEST(InfCommand, DirectoryOfTheExecutableThenTheInf)
{
    EXPECT_EQ(BuildInfCommand(true, "C:\\Tools\\Mon\\varnolt.exe"),
              "DefaultInstall 128 C:\\Tools\\Mon\\QuenwickFilt.inf");
    EXPECT_EQ(BuildInfCommand(false, "C:\\My Tools\\varnolt.exe"), "Uninstall 128 C:\\My Tools\\QuenwickFilt.inf");
    EXPECT_EQ(BuildInfCommand(true, "/opt/varnolt/bin/varnolt"),
              "DefaultInstall 128 /opt/varnolt/bin/QuenwickFilt.inf");
    // With no slash in the path there is no directory, so the inf name stands alone.
    EXPECT_EQ(BuildInfCommand(true, "varnolt"), "DefaultInstall 128 QuenwickFilt.inf");
}

}  // namespace
