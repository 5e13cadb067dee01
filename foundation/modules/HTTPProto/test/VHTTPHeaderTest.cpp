/*
 * Exercises a header's two ways of matching names: valueForName() ignores case, while setting,
 * adding and the typed getters work on the exact spelling. Spellings that differ only in case
 * therefore live side by side in fields(), and the tests count the entries there to see it. The
 * last test checks that a copy no longer shares its fields with its source.
 */
#include "foundation/modules/HTTPProto/VHTTPHeader.h"

#include "VHTTPTestSupport.h"
#include "foundation/containers/VDictionary.h"

#include <gtest/gtest.h>

TEST(VHTTPHeader, LooksNamesUpIgnoringCaseButKeepsSpellings)
{
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    header->setValue(text("Content-Length"), text("42"));
    EXPECT_EQ(utf8(header->valueForName(text("content-length"))), "42");
    EXPECT_EQ(utf8(header->valueForName(text("CONTENT-LENGTH"))), "42");
    // One character short of the stored name, so a mere prefix must not match.
    EXPECT_EQ(header->valueForName(text("Content-Lengt")), nullptr);
    EXPECT_EQ(header->contentLength(), 42);

    // The typed getters use the exact key.
    VSmartPtr<VHTTPHeader> lower = VHTTPHeader::header();
    lower->setValue(text("content-length"), text("42"));
    EXPECT_EQ(lower->contentLength(), -1);
    lower->setValue(text("Content-Length"), text("4x"));
    EXPECT_EQ(lower->contentLength(), -1);
    // Replaces the 4x stored under this exact key. The lower-case entry stays, which makes the two
    // fields counted below.
    lower->setContentLength(17);
    EXPECT_EQ(utf8(lower->fields()->stringForKey(VSTR("Content-Length"))), "17");
    EXPECT_EQ(lower->fields()->count(), 2);
}

TEST(VHTTPHeader, AddValueJoinsOnlyTheIdenticalSpelling)
{
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    header->addValue(text("Accept"), text("a"));
    header->addValue(text("Accept"), text("b"));
    header->addValue(text("accept"), text("c"));
    EXPECT_EQ(header->fields()->count(), 2);
    EXPECT_EQ(utf8(header->fields()->stringForKey(VSTR("Accept"))), "a, b");
    EXPECT_EQ(utf8(header->fields()->stringForKey(VSTR("accept"))), "c");
    // Setting replaces the joined "a, b" instead of appending to it.
    header->setValue(text("Accept"), text("d"));
    EXPECT_EQ(utf8(header->fields()->stringForKey(VSTR("Accept"))), "d");
}

TEST(VHTTPHeader, CopiesAreIndependent)
{
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    header->setContentType(text("text/plain"));
    VSmartPtr<VHTTPHeader> copy = header->copyHeader();
    copy->setValue(text("X"), text("1"));
    EXPECT_EQ(header->fields()->count(), 1);
    EXPECT_EQ(copy->fields()->count(), 2);
    EXPECT_EQ(utf8(copy->contentType()), "text/plain");
    VSmartPtr<VHTTPHeader> viaSlot = header->mutableCopy().cast<VHTTPHeader>();
    ASSERT_TRUE(viaSlot);
    EXPECT_NE(viaSlot.get(), header.get());
}
