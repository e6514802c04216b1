// The texts the USB libraries read: GET_DEVICE_ID replies, device-ID keys,
// model lists and usb: device URIs.
#include "DeviceIdReply.h"
#include "DeviceUri.h"

#include <gtest/gtest.h>

using namespace usbcore;

// Each row feeds raw bytes to the parser. The two prefix bytes count themselves, so 0x0008 goes
// with the six characters of "MDL:X;", while 0x0005 leaves 5 - 2 = 3 of them, "MDL".
TEST(DeviceIdReply, LengthPrefixBoundsTheText)
{
    struct Case
    {
        std::vector<uint8_t> reply;
        // An empty string and nullopt differ: a length of 2 covers just the prefix and gives "",
        // while a length of 1 or a reply under two bytes gives nullopt.
        std::optional<std::string> expected;
    };
    // The prefix is passed apart from the text so that a row can state a length that doesn't match
    // what follows.
    auto reply = [](std::initializer_list<uint8_t> prefix, const std::string& text) {
        std::vector<uint8_t> r(prefix);
        r.insert(r.end(), text.begin(), text.end());
        return r;
    };
    // The bytes 08 00 read big-endian are 2048, far beyond the 8 that arrived; read little-endian
    // they fit exactly.
    const std::vector<Case> cases {
        { reply({ 0x00, 0x08 }, "MDL:X;"), "MDL:X;" },
        { reply({ 0x00, 0x05 }, "MDL:X;"), "MDL" }, // the length ends it
        { reply({ 0x08, 0x00 }, "MDL:X;"), "MDL:X;" }, // little-endian, as some printers send it
        { reply({ 0x40, 0x40 }, "MDL:X;"), "MDL:X;" }, // longer than arrived: what arrived
        { reply({ 0x00, 0x08 }, std::string("MD\0L:X", 6)), "MD" },
        { reply({ 0x00, 0x02 }, ""), "" },
        { reply({ 0x00, 0x01 }, ""), std::nullopt },
        { { 0x00 }, std::nullopt },
        { {}, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDeviceIdReply(c.reply), c.expected) << testing::PrintToString(c.reply);
}

TEST(DeviceIdReply, KeysAndModelList)
{
    // MFG stands last here, so the maker is chosen by key and not by position.
    const std::string id = "MANUFACTURER:Acme;MODEL:Laser 5;SERN:77;MFG:Morvath;";
    EXPECT_EQ(deviceIdMaker(id), "Morvath"); // the short key first
    EXPECT_EQ(deviceIdModel(id), "Laser 5");
    EXPECT_EQ(deviceIdSerial(id), "77");
    EXPECT_EQ(deviceIdModel("MFG:x;"), std::nullopt);

    // The literal's own NUL follows the written one and forms the empty entry that ends the list.
    const char list[] = "MV-1\0MV-5100\0";
    EXPECT_TRUE(modelListed(list, "MV-5100"));
    EXPECT_TRUE(modelListed(list, "MV-1"));
    // Entries match whole and case-sensitively; a prefix such as "MV" isn't enough.
    EXPECT_FALSE(modelListed(list, "MV"));
    EXPECT_FALSE(modelListed(list, "mv-1"));
    EXPECT_FALSE(modelListed(list, ""));
    // An empty or null list sets no restriction, so even an empty model passes.
    EXPECT_TRUE(modelListed("", "anything"));
    EXPECT_TRUE(modelListed(nullptr, ""));
}

TEST(DeviceUri, ParsesMakeModelAndSerial)
{
    const auto u = parseUsbDeviceUri("usb://HP/LaserJet%20P1005?serial=ABC%2D1&interface=0");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->make, "HP");
    EXPECT_EQ(u->model, "LaserJet P1005");
    EXPECT_EQ(u->serial, "ABC-1");
    EXPECT_FALSE(parseUsbDeviceUri("socket://10.0.0.1"));
    EXPECT_FALSE(parseUsbDeviceUri("usb://"));
    EXPECT_FALSE(parseUsbDeviceUri("USB001"));
    EXPECT_EQ(parseUsbDeviceUri("usb://M/X%")->model, "X%"); // a cut escape stays as it is
    EXPECT_EQ(parseUsbDeviceUri("usb://M/X%4")->model, "X%4");
}

TEST(DeviceUri, SerialFirstElseMakeAndModel)
{
    // Once the URI has a serial, it alone decides: foreign names pass with S1, and the right names
    // fail with S2.
    const auto bySerial = *parseUsbDeviceUri("usb://HP/LaserJet?serial=S1");
    EXPECT_TRUE(uriNames(bySerial, "Other", "Thing", "S1"));
    EXPECT_FALSE(uriNames(bySerial, "HP", "LaserJet", "S2"));
    // With no serial in the URI, the device's own S9 is ignored, and "hp" still equals "HP".
    const auto byModel = *parseUsbDeviceUri("usb://HP/LaserJet%20P1005");
    EXPECT_TRUE(uriNames(byModel, "hp", "LaserJet P1005", "S9"));
    EXPECT_TRUE(uriNames(byModel, "HP", "HP LaserJet P1005", "")); // the make in front of the model
    EXPECT_FALSE(uriNames(byModel, "HP", "LaserJet P2000", ""));
    EXPECT_FALSE(uriNames(byModel, "Canon", "LaserJet P1005", ""));
}
