/*
 * Checks how credentials become Basic and Digest Authorization values, how protection spaces key
 * the credential storage, and how a challenge field is split into parameters. The Digest answers
 * are not compared with stored strings alone: a Python script recomputes them from the same
 * inputs, passed through a file, and its output is read back line by line. Failures are checked as
 * strictly as successes, in that the output value, the nonce count and the log must show exactly
 * what was refused. The small helpers build spaces and credentials and take an Authorization value
 * apart again.
 */
#include "foundation/modules/HTTPProto/VHTTPAuthChallenge.h"

#include "VHTTPCheckSupport.h"
#include "VHTTPClientTestSupport.h"
#include "VHTTPTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionGeneric.h"
#include "foundation/modules/HTTPProto/VHTTPCredential.h"
#include "foundation/modules/HTTPProto/VHTTPProtectionSpace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// Host, port and scheme stay fixed, so two spaces from this helper differ only by realm. The
// Digest tests give the challenge a separate realm, and that one appears in the answer.
VSmartPtr<VHTTPProtectionSpace> space(const char* realm = "/private/page")
{
    return VHTTPProtectionSpace::spaceWithHost(text("127.0.0.1"), 8080, text("http"), text(realm), text("httpdigest"));
}

// A null user or password stays null instead of becoming an empty string, which is how the refusal
// tests get incomplete credentials.
VSmartPtr<VHTTPCredential> credential(const char* user, const char* password)
{
    return VHTTPCredential::credentialWithUser(user ? text(user) : nullptr, password ? text(password) : nullptr);
}

// The key="value" or key=value pairs of an Authorization value.
std::map<std::string, std::string> fieldsOf(const std::string& value)
{
    std::map<std::string, std::string> fields;
    // Skips the scheme word. A value without a space is kept whole, because npos + 1 wraps to 0.
    std::string rest = value.substr(value.find(' ') + 1);
    std::stringstream pieces(rest);
    std::string piece;
    // Splits at every comma, even inside quotes, so it suits only values without commas, as in
    // these tests.
    while (std::getline(pieces, piece, ',')) {
        size_t start = piece.find_first_not_of(' ');
        // Only the first equals sign separates; later ones stay in the value, so '/upload?x=1'
        // survives.
        size_t equals = piece.find('=');
        std::string key = piece.substr(start, equals - start);
        std::string item = piece.substr(equals + 1);
        if (item.size() >= 2 && item.front() == '"' && item.back() == '"')
            item = item.substr(1, item.size() - 2);
        fields[key] = item;
    }
    return fields;
}

}

// Each class can be created through the factory by type alone. The casts confirm that a digest
// challenge is an auth challenge but not a basic one.
TEST(VHTTPAuthChallenge, RegisteredClasses)
{
    EXPECT_TRUE(VClassFactory::create<VHTTPProtectionSpace>());
    EXPECT_TRUE(VClassFactory::create<VHTTPCredential>());
    EXPECT_TRUE(VClassFactory::create<VHTTPCredentialStorage>());
    EXPECT_TRUE(VClassFactory::create<VHTTPAuthChallenge>());
    EXPECT_TRUE(VClassFactory::create<VHTTPBasicAuthChallenge>());
    EXPECT_TRUE(VClassFactory::create<VHTTPDigestAuthChallenge>());
    VSmartPtr<VHTTPDigestAuthChallenge> digest = VClassFactory::create<VHTTPDigestAuthChallenge>();
    EXPECT_TRUE(vCast<VHTTPAuthChallenge>(digest.get()));
    EXPECT_FALSE(vCast<VHTTPBasicAuthChallenge>(digest.get()));
}

TEST(VHTTPAuthChallenge, BasicValues)
{
    VSmartPtr<VHTTPBasicAuthChallenge> challenge = VHTTPBasicAuthChallenge::challengeWithProtectionSpace(space());
    VSmartPtr<VString> value;
    ASSERT_EQ(challenge->authorizationValue(credential("Aladdin", "open sesame"), &value), kVResultOK);
    EXPECT_EQ(utf8(value), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // The name and password are given as UTF-8 bytes, and it is these bytes, joined by a colon,
    // that are encoded.
    ASSERT_EQ(challenge->authorizationValue(credential("J\xc3\xbcrgen", "p\xc3\xa4ss"), &value), kVResultOK);
    EXPECT_EQ(utf8(value), "Basic SsO8cmdlbjpww6Rzcw==");
    // A failed call must leave the caller's value alone, so it is filled with a marker first.
    // Missing either half of the credential is a failure.
    value = text("untouched");
    EXPECT_EQ(challenge->authorizationValue(credential("user", nullptr), &value), kVResultFail);
    EXPECT_EQ(challenge->authorizationValue(credential(nullptr, "pw"), &value), kVResultFail);
    EXPECT_EQ(utf8(value), "untouched");
}

// Every answer of the table recomputed by python3's hashlib from the same
// inputs and the client nonce the answer used.
TEST(VHTTPAuthChallenge, DigestAnswersMatchHashlib)
{
    // A null qop or algorithm means that the server's challenge did not carry that parameter. The
    // algorithm names also come in lower case, since their case must not matter.
    struct Case {
        const char* qop;
        const char* algorithm;
        const char* method;
        const char* uri;
    } cases[] = {
        { "auth", "MD5", "GET", "/dir/index.html" },
        { "auth", nullptr, "POST", "/upload?x=1" },
        { "auth", "MD5-sess", "GET", "/" },
        { "auth", "md5-sess", "PUT", "/a/b" },
        { nullptr, nullptr, "GET", "/plain" },
        { nullptr, "md5", "GET", "/plain?q" },
    };
    std::string inputs;
    std::vector<std::string> values;
    for (const Case& c : cases) {
        // One challenge serves both rounds, as the same server nonce would be reused for a second
        // request.
        VSmartPtr<VHTTPDigestAuthChallenge> challenge = VHTTPDigestAuthChallenge::challengeWithProtectionSpace(space(),
            text("testrealm@host.com"), c.qop ? text(c.qop) : nullptr, text("dcd98b7102dd2f0e8b11d0f600bfb0c093"),
            c.algorithm ? text(c.algorithm) : nullptr);
        std::string previousCnonce;
        for (int round = 1; round <= 2; ++round) {
            // The count is the one the next answer will use: 1 before the first call and 2 before
            // the second.
            EXPECT_EQ(challenge->nonceCount(), round);
            VSmartPtr<VString> value;
            ASSERT_EQ(challenge->authorizationValue(text(c.method), text(c.uri), credential("Mufasa", "Circle Of Life"),
                          &value),
                kVResultOK);
            std::map<std::string, std::string> fields = fieldsOf(utf8(value));
            EXPECT_EQ(fields["username"], "Mufasa");
            EXPECT_EQ(fields["realm"], "testrealm@host.com");
            EXPECT_EQ(fields["uri"], c.uri);
            std::string cnonce = utf8(challenge->lastClientNonce());
            EXPECT_EQ(cnonce.size(), 36u);
            // A repeated client nonce would make two answers alike, so each round must draw a new
            // one.
            EXPECT_NE(cnonce, previousCnonce);
            previousCnonce = cnonce;
            if (c.qop) {
                // The field is the count padded to eight digits.
                EXPECT_EQ(fields["nc"], round == 1 ? "00000001" : "00000002");
                EXPECT_EQ(fields["cnonce"], cnonce);
                EXPECT_EQ(fields["qop"], "auth");
            } else {
                // Without qop the answer leaves the client nonce out, although the challenge has
                // still drawn one.
                EXPECT_EQ(fields.count("cnonce"), 0u);
            }
            // One line per answer, separated by tabs, with "-" for an absent parameter. The script
            // takes "-" as no qop and plain MD5.
            inputs += std::string(c.qop ? c.qop : "-") + "\t" + (c.algorithm ? c.algorithm : "-") + "\t" + c.method
                + "\t" + c.uri + "\t" + cnonce + "\t" + std::to_string(round) + "\n";
            values.push_back(fields["response"]);
        }
    }
    std::string path = VHostSettings::root() + "/digest-inputs.txt";
    std::ofstream(path) << inputs;
    // The stream that wrote the inputs was a temporary, closed at the end of its statement, so the
    // file is complete here. The script pads the count in decimal, which equals the hexadecimal
    // form for counts below ten; only 1 and 2 occur.
    std::string output = runPythonCheck("digest-check", R"PY(
import hashlib, sys
H = lambda text: hashlib.md5(text.encode()).hexdigest()
user, realm, password, nonce = 'Mufasa', 'testrealm@host.com', 'Circle Of Life', 'dcd98b7102dd2f0e8b11d0f600bfb0c093'
for line in open(sys.argv[1]).read().splitlines():
    qop, algorithm, method, uri, cnonce, count = line.split('\t')
    ha1 = H('%s:%s:%s' % (user, realm, password))
    if algorithm.lower() == 'md5-sess':
        ha1 = H('%s:%s:%s' % (ha1, nonce, cnonce))
    ha2 = H('%s:%s' % (method, uri))
    if qop == 'auth':
        print(H('%s:%s:%08d:%s:%s:%s' % (ha1, nonce, int(count), cnonce, qop, ha2)))
    else:
        print(H('%s:%s:%s' % (ha1, nonce, ha2)))
)PY",
        path);
    std::stringstream lines(output);
    // Six cases with two rounds give twelve values in the order of the input lines. If the script
    // printed too few lines, expected stays empty and the comparison fails.
    for (const std::string& value : values) {
        std::string expected;
        std::getline(lines, expected);
        EXPECT_EQ(value, expected);
    }
    // The example of RFC 2069, whose response is known.
    VSmartPtr<VHTTPDigestAuthChallenge> example = VHTTPDigestAuthChallenge::challengeWithProtectionSpace(space(),
        text("testrealm@host.com"), nullptr, text("dcd98b7102dd2f0e8b11d0f600bfb0c093"), nullptr);
    VSmartPtr<VString> value;
    // The password here has no spaces, unlike the one in the table above, and neither qop nor
    // algorithm is given, so the response depends only on fixed inputs and can be compared
    // directly.
    ASSERT_EQ(example->authorizationValue(text("GET"), text("/dir/index.html"), credential("Mufasa", "CircleOfLife"),
                  &value),
        kVResultOK);
    EXPECT_EQ(fieldsOf(utf8(value))["response"], "1949323746fe6a43ef61f9606e7febea");
}

// Each case breaks one thing: an unsupported qop or hash, or a missing user, password, realm or
// nonce. A list such as "auth,auth-int" is refused as a whole; "auth" is not picked out of it. A
// null logLine means the log is not checked.
TEST(VHTTPAuthChallenge, DigestRefusals)
{
    struct Case {
        const char* realm;
        const char* nonce;
        const char* qop;
        const char* algorithm;
        const char* user;
        const char* password;
        const char* logLine;
    } cases[] = {
        { "r", "n", "auth-int", nullptr, "u", "p", "ha2 for qop \"auth-int\" is not implemented." },
        { "r", "n", "auth,auth-int", nullptr, "u", "p", "ha2 for qop \"auth,auth-int\" is not implemented." },
        { "r", "n", "auth", "SHA-256", "u", "p", "not implemented hash algorithm \"SHA-256\"." },
        { "r", "n", "auth", nullptr, "u", nullptr, nullptr },
        { "r", "n", "auth", nullptr, nullptr, "p", nullptr },
        { nullptr, "n", "auth", nullptr, "u", "p", nullptr },
        { "r", nullptr, "auth", nullptr, "u", "p", nullptr },
    };
    for (const Case& c : cases) {
        // The log may already hold the same line from earlier, so the check is for one more, not
        // for a total.
        int64_t before = c.logLine ? logLinesHolding(c.logLine) : 0;
        VSmartPtr<VHTTPDigestAuthChallenge> challenge = VHTTPDigestAuthChallenge::challengeWithProtectionSpace(space(),
            c.realm ? text(c.realm) : nullptr, text(c.qop), c.nonce ? text(c.nonce) : nullptr,
            c.algorithm ? text(c.algorithm) : nullptr);
        VSmartPtr<VString> value = text("untouched");
        EXPECT_EQ(challenge->authorizationValue(text("GET"), text("/"), credential(c.user, c.password), &value),
            kVResultFail);
        EXPECT_EQ(utf8(value), "untouched");
        // A refused call must not use up a count, or the next valid answer would skip a number.
        EXPECT_EQ(challenge->nonceCount(), 1);
        if (c.logLine) {
            EXPECT_EQ(logLinesHolding(c.logLine), before + 1) << c.logLine;
        }
    }
}

TEST(VHTTPAuthChallenge, ProtectionSpacesAndStorage)
{
    VSmartPtr<VHTTPProtectionSpace> a = space("/a");
    VSmartPtr<VHTTPProtectionSpace> same = space("/a");
    VSmartPtr<VHTTPProtectionSpace> other = space("/b");
    EXPECT_TRUE(a->isEqual(same.get()));
    // Equal spaces need equal hashes, or the storage could miss an entry when asked with another
    // object of the same content.
    EXPECT_EQ(a->hash(), same->hash());
    EXPECT_FALSE(a->isEqual(other.get()));
    // Only the port differs, 8081 instead of 8080, and that is enough to make the spaces unequal.
    EXPECT_FALSE(a->isEqual(VHTTPProtectionSpace::spaceWithHost(text("127.0.0.1"), 8081, text("http"), text("/a"),
        text("httpdigest")).get()));
    // Comparing with an object of another class gives false, even if its text equals the realm.
    EXPECT_FALSE(a->isEqual(text("/a").get()));
    EXPECT_EQ(utf8(a->description()),
        "<VHTTPProtectionSpace host: 127.0.0.1 port: 8080 proto: http realm: /a auth: httpdigest>");

    VSmartPtr<VHTTPCredentialStorage> storage = newObject<VHTTPCredentialStorage>();
    EXPECT_FALSE(storage->credentialsForProtectionSpace(a));
    storage->setCredential(credential("alice", "one"), a);
    // Stored under an equal but separate space object, so it lands beside the first entry and
    // replaces it: one user remains, with the password "two".
    storage->setCredential(credential("alice", "two"), same);
    storage->setCredential(credential("bob", "three"), other);
    VSmartPtr<VMutableDictionary> users = storage->credentialsForProtectionSpace(a);
    ASSERT_TRUE(users);
    EXPECT_EQ(users->count(), 1);
    EXPECT_EQ(utf8(users->objectForKeyAs<VHTTPCredential>(text("alice").get())->password()), "two");
    EXPECT_EQ(storage->credentialsForProtectionSpace(other)->count(), 1);
    // Removal also goes by equality. Afterwards the lookup gives null, not an empty dictionary,
    // and the other space keeps its entry.
    storage->removeCredentialsForProtectionSpace(same);
    EXPECT_FALSE(storage->credentialsForProtectionSpace(a));
    EXPECT_TRUE(storage->credentialsForProtectionSpace(other));
    // A credential's description names the user, never the password.
    EXPECT_EQ(utf8(credential("alice", "secret")->description()).find("secret"), std::string::npos);
}

TEST(VHTTPAuthChallenge, ChallengeParameters)
{
    // Pieces end at commas or spaces between pairs, and a repeated key keeps its last value. Text
    // without an equals sign, like "junk", is dropped. A comma splits even inside quotes, so
    // qop="auth,auth-int" leaves "auth with its opening quote, and a bare or shortened scheme
    // gives no parameters.
    struct Case {
        const char* value;
        std::map<std::string, std::string> expected;
    } cases[] = {
        { "Digest realm=\"kt realm\", nonce=\"eu7PsvdiBgA=6fceb2a5\", algorithm=MD5, qop=\"auth\"",
            { { "realm", "kt realm" }, { "nonce", "eu7PsvdiBgA=6fceb2a5" }, { "algorithm", "MD5" }, { "qop", "auth" } } },
        { "Digest realm=\"r\" nonce=\"n\" qop=auth", { { "realm", "r" }, { "nonce", "n" }, { "qop", "auth" } } },
        { "Digest  realm=\"x\" ,, junk , nonce=\"\"", { { "realm", "\"x\" " }, { "nonce", "\"\"" } } },
        { "Digest realm=\"a\", realm=b", { { "realm", "b" } } },
        { "Digest", {} },
        { "Dig", {} },
        { "Digest qop=\"auth,auth-int\"", { { "qop", "\"auth" } } },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableDictionary> parameters = VHTTPConnectionGeneric::parseChallengeParameters(text(c.value));
        // Copied into a sorted map, so the comparison does not depend on the order of the
        // dictionary's keys and also catches extra ones.
        std::map<std::string, std::string> got;
        VSmartPtr<VMutableArray> keys = parameters->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i) {
            const VString* key = vCast<VString>(keys->rawObjectAtIndex(i));
            got[utf8(key)] = utf8(parameters->objectForKeyAsString(key));
        }
        EXPECT_EQ(got, c.expected) << c.value;
    }
}
