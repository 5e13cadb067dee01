/*
 * Checks the texts given to result codes and the descriptions built by errors and exceptions. A
 * code maps to a fixed name, with "Unknown" for codes that have none, and as a VResult it counts
 * as a failure when negative. Errors and exceptions hold references to the objects passed in and
 * join those objects' texts into their own description. An error's human-readable text comes from
 * a string in its user info dictionary and otherwise falls back to the description.
 */
#include "foundation/base/VResult.h"

#include "foundation/base/VError.h"
#include "foundation/base/VException.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A null pointer becomes "<empty>", so a missing string shows up as a failed comparison instead of
// a crash and stays distinct from a string of length zero.
std::string textOf(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<empty>");
}

TEST(VResultTest, CodeNames)
{
    // The codes without a name include -108 and -700, which lie between named ones, so falling
    // inside a range is not enough to get a text. A positive code is a success yet has no name
    // either. INT32_MIN cannot be negated in 32 bits, so a lookup that flips the sign first would
    // overflow on it.
    struct Case {
        int32_t code;
        const char* text;
    };
    // One code of each range, the spelling of the texts included.
    const Case cases[] = {
        { 0, "OK" },
        { kVResultFail, "Fail" },
        { -6, "Incomlete" },
        { kVResultNotFound, "Not found" },
        { -10, "Insufficient data" },
        { -100, "Socket: Address in use" },
        { kVResultSocketEmpty, "Socket: Empty" },
        { kVResultEOF, "EOF" },
        { -107, "Socket: Host is down" },
        { -131, "Zlib buf error" },
        { -504, "File: readonlyfs" },
        { -506, "File: no such file or directory" },
        { -553, "Service: already running" },
        { -605, "HTTP: no internet connection" },
        { -1002, "FB: decoder internal error" },
        { kVResultRFBClientAddressResolveError, "RFBClient: address resolve error" },
        { -2002, "RFBClient: management application is open" },
        { -2050, "RFBClient: auth failed" },
        { -2111, "SSH: file not found" },
        { -10001, "GS: wrong machineuid" },
        { -10055, "GS: no tunnels can be connected" },
        // Codes outside the table.
        { -108, "Unknown" },
        { -700, "Unknown" },
        { -12000, "Unknown" },
        { 5, "Unknown" },
        { INT32_MIN, "Unknown" },
    };
    for (const Case& test : cases)
        EXPECT_STREQ(resultCodeName(test.code), test.text) << test.code;
}

TEST(VResultTest, ValueSemantics)
{
    // The conversions from and to int32_t are implicit or by cast and keep the code unchanged.
    // Positive values count as success, so one result can carry either a count such as 12 or an
    // error such as -3.
    VResult result = -3;
    EXPECT_TRUE(result.isFailure());
    EXPECT_EQ(int32_t(result), kVResultCancelled);
    VResult count = 12;
    EXPECT_TRUE(count.isSuccess());
    EXPECT_FALSE(VResult().isFailure());
    EXPECT_EQ(VResult().m_code, 0);
}

TEST(VResultTest, ErrorDescriptions)
{
    VSmartPtr<VError> plain = VError::errorWithCode(-5);
    EXPECT_EQ(plain->code(), -5);
    EXPECT_FALSE(plain->userInfo());
    EXPECT_EQ(textOf(plain->description()), "<VError: -5>");
    EXPECT_EQ(textOf(plain->humanReadableDescription()), "<VError: -5>");

    VSmartPtr<VString> info = VString::stringWithCString("details");
    VSmartPtr<VError> detailed = VError::errorWithCode(-103, info.get());
    // One reference is the test's own and the other is held by the error; the drop back to 1 after
    // the reset shows that the error releases it.
    EXPECT_EQ(info->retainCount(), 2);
    EXPECT_EQ(detailed->userInfo().get(), info.get());
    // The user info's description follows the code directly, with no separator between them.
    EXPECT_EQ(textOf(detailed->description()), "<VError: -103details>");
    // A user info that is no dictionary has no human-readable text.
    EXPECT_EQ(textOf(detailed->humanReadableDescription()), "<VError: -103details>");
    detailed.reset();
    EXPECT_EQ(info->retainCount(), 1);
}

TEST(VResultTest, HumanReadableText)
{
    VSmartPtr<VString> text = VString::stringWithCString("The disk is full.");
    VSmartPtr<VError> error = VError::errorWithHumanReadableText(text.get());
    // An error made from text alone gets code -1, and the text is stored as the single entry of a
    // new dictionary.
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(textOf(error->humanReadableDescription()), "The disk is full.");
    // The cast yields null when the user info is not a dictionary, so the assertion has to come
    // before the first use.
    VSmartPtr<VDictionary> userInfo = error->userInfo().cast<VDictionary>();
    ASSERT_TRUE(userInfo);
    EXPECT_EQ(userInfo->count(), 1);
    EXPECT_EQ(textOf(userInfo->stringForKey(VSTR("kVErrorHumanReadableTag"))), "The disk is full.");
    EXPECT_EQ(textOf(error->description()), "<VError: -1" + textOf(userInfo->description()) + ">");

    // Without the entry, or with an entry that is no string, the description.
    VSmartPtr<VDictionary> other = VDictionary::dictionaryWithObject(text.get(), VSTR("other"));
    VSmartPtr<VError> withoutText = VError::errorWithCode(-9, other.get());
    EXPECT_EQ(textOf(withoutText->humanReadableDescription()), textOf(withoutText->description()));
    // The key is the right one but its value is a number, so the lookup has to check the type of
    // the entry as well as its presence. The number's smart pointer ends with this statement,
    // leaving the dictionary to keep it alive.
    VSmartPtr<VDictionary> notAString =
        VDictionary::dictionaryWithObject(VNumber::numberWithInt(4).get(), VSTR("kVErrorHumanReadableTag"));
    VSmartPtr<VError> numberEntry = VError::errorWithCode(-9, notAString.get());
    EXPECT_EQ(textOf(numberEntry->humanReadableDescription()), textOf(numberEntry->description()));
}

TEST(VResultTest, ExceptionDescriptions)
{
    VSmartPtr<VString> name = VString::stringWithCString("Name");
    VSmartPtr<VString> reason = VString::stringWithCString("Reason");
    VSmartPtr<VNumber> info = VNumber::numberWithInt(3);
    VSmartPtr<VException> full = VException::exceptionWithName(name.get(), reason.get(), info.get());
    // Pointers are compared rather than texts: the exception must hand back the very objects it
    // was given, not copies.
    EXPECT_EQ(full->name().get(), name.get());
    EXPECT_EQ(full->reason().get(), reason.get());
    EXPECT_EQ(full->userInfo().get(), info.get());
    EXPECT_EQ(textOf(full->description()), "<VException NameReason3");
    // A null part adds nothing to the description, so with all three missing only the prefix is
    // left.
    EXPECT_EQ(textOf(VException::exceptionWithName(nullptr, reason.get(), nullptr)->description()),
        "<VException Reason");
    EXPECT_EQ(textOf(VException::exceptionWithName(nullptr, nullptr, nullptr)->description()), "<VException ");
}

}
