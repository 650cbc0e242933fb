/*
 * Checks the hex formatting on a handmade digest and the hashing itself on the well-known results
 * for "abc" and for empty input.
 */
#include "Shared/Sha256.h"

#include <gtest/gtest.h>

TEST(Sha256Test, HexIsLowercaseTwoDigitsPerByteWithLeadingZeros) {
    // Four chosen bytes and 28 fillers make 32; 0a and 00 would lose digits without zero padding.
    const QByteArray digest = QByteArray::fromHex("0a00ff10") + QByteArray(28, '\x01');
    const QString text = sha256Hex(digest);
    EXPECT_EQ(text.size(), 64);
    EXPECT_TRUE(text.startsWith(QStringLiteral("0a00ff10")));
    for (const QChar c : text)
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')) << int(c.unicode());
}

TEST(Sha256Test, DigestOfKnownInput) {
    EXPECT_EQ(sha256Hex(sha256Digest("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(sha256Hex(sha256Digest("")),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}
