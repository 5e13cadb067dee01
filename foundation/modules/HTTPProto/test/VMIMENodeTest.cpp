/*
 * Checks how multipart form bodies are written and split again, and how a request turns its query
 * and body into parameters. filePart and twoParts build parts; writeMultipartBody or a request's
 * serializedMessage makes bytes of them, and parseMultipartBody or setBody takes bytes apart.
 * partText flattens a part to one line, so that both directions and the output of a python3 script
 * compare as text. Tests that need python3 or curl leave their files under VHostSettings::root()
 * and start the script with runPythonCheck. For a split, the request's Content-Type must be set
 * before setBody, which reads it.
 */
#include "foundation/modules/HTTPProto/VMIMENode.h"

#include "VHTTPCheckSupport.h"
#include "VHTTPTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNull.h"
#include "foundation/modules/HTTPProto/VHTTPChunkedOutputStream.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/text/VURL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The size is passed along, so bytes with zeros among them, as in twoParts, arrive whole.
VSmartPtr<VData> bytesData(const std::string& bytes)
{
    return VData::dataWithBytes(bytes.data(), bytes.size());
}

// A null filename gives a part without one. A null type leaves the content type unset, which the
// writer then shows as an empty Content-Type value.
VSmartPtr<VMIMENode> filePart(const char* name, const char* filename, const char* type, const std::string& bytes)
{
    VSmartPtr<VMIMENode> part = VMIMENode::node();
    part->setName(text(name));
    part->setFilename(filename ? text(filename) : nullptr);
    if (type)
        part->setContentType(text(type));
    VSmartPtr<VData> data = bytesData(bytes);
    // setData takes the names from the disposition field, which a built part
    // does not have; set them again after it.
    part->setData(data);
    part->setName(text(name));
    part->setFilename(filename ? text(filename) : nullptr);
    return part;
}

// One text part without a filename and one file part. The text holds a letter that takes two bytes
// in UTF-8, and the file's bytes include zeros, CR and LF, so a writer or splitter that stops at
// any of these fails the round trip.
VSmartPtr<VMutableArray> twoParts()
{
    VSmartPtr<VMutableArray> parts = VMutableArray::array();
    parts->addObject(VMIMENode::nodeWithName(text("comment"), text("crashed on start, ümlaut")));
    std::string binary;
    // 37 is odd, so 256 steps in a row pass through every byte value once: 0, 37, 74 and so on,
    // with i = 7 giving 259 % 256 = 3. 600 bytes run through all values twice and begin a third
    // time.
    for (int i = 0; i < 600; ++i)
        binary.push_back(char((i * 37) % 256));
    parts->addObject(filePart("report", "report.crash", "application/octet-stream", binary));
    return parts;
}

// The data is put in hex so that a mismatch can be read in the test output. The python3 script
// below prints its lines in this same form, with "(null)" for a missing filename, so the two must
// change together.
std::string partText(const VMIMENode* part)
{
    return utf8(part->name()) + "|" + utf8(part->filename()) + "|" + utf8(part->contentType()) + "|"
        + hexOf(bytesOf(part->data()));
}

}

// A class that is not registered with the factory would come back null here.
TEST(VMIMENode, RegisteredClasses)
{
    EXPECT_TRUE(VClassFactory::create<VMIMENode>());
    EXPECT_TRUE(VClassFactory::create<VHTTPChunkedOutputStream>());
}

// Pins the exact bytes of the head of each part and of the end marker, then splits the body and
// compares the parts with the ones that went in.
TEST(VMIMENode, WrittenBodySplitsIntoTheSameParts)
{
    VSmartPtr<VMutableArray> parts = twoParts();
    VSmartPtr<VString> boundary;
    // The writer chooses the boundary itself and hands it back through the second argument;
    // without it the body could not be split again.
    VSmartPtr<VMutableData> body = writeMultipartBody(parts.get(), &boundary);
    ASSERT_TRUE(body);
    // An ASSERT, because the loop below reads eight characters and the tail check further down
    // counts on the same length.
    ASSERT_EQ(boundary->length(), 8u);
    for (uint64_t i = 0; i < 8; ++i) {
        VUnichar letter = boundary->characterAtIndex(i);
        // The boundary is drawn from a to y only; z does not occur, which
        // BoundaryAvoidsEveryPartsData checks as well.
        EXPECT_TRUE(letter >= 'a' && letter <= 'y') << utf8(boundary);
    }
    std::string b = utf8(boundary);
    std::string bytes = bytesOf(body);
    std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"comment\"\r\nContent-Type: "
        "text/plain; charset=utf-8\r\n\r\ncrashed on start, \xc3\xbcmlaut\r\n--" + b
        + "\r\nContent-Disposition: form-data; name=\"report\"; filename=\"report.crash\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
    ASSERT_EQ(bytes.substr(0, head.size()), head);
    // 18 is the length of the tail: CRLF (2), two dashes (2), the boundary (8), two dashes (2) and
    // two CRLFs (4).
    EXPECT_EQ(bytes.substr(bytes.size() - 18), "\r\n--" + b + "--\r\n\r\n");

    VSmartPtr<VMutableArray> split = parseMultipartBody(body.get(), boundary.get());
    ASSERT_TRUE(split);
    ASSERT_EQ(split->count(), 2);
    for (int64_t i = 0; i < 2; ++i)
        EXPECT_EQ(partText(vCast<VMIMENode>(split->rawObjectAtIndex(i))),
            partText(vCast<VMIMENode>(parts->rawObjectAtIndex(i))));
    // partText shows a null filename as "(null)", so null itself is checked here: a part without a
    // filename must not come back with an empty one.
    EXPECT_FALSE(vCast<VMIMENode>(split->rawObjectAtIndex(0))->filename());
}

// A part whose type was never set still gets its Content-Type line, with nothing after the blank.
// The head's closing blank line follows it, so the data "x" starts where a splitter looks for it.
TEST(VMIMENode, PartWithoutContentTypeKeepsAnEmptyLine)
{
    VSmartPtr<VMutableArray> parts = VMutableArray::array();
    parts->addObject(filePart("plain", nullptr, nullptr, "x"));
    VSmartPtr<VString> boundary;
    std::string bytes = bytesOf(writeMultipartBody(parts.get(), &boundary));
    EXPECT_NE(bytes.find("name=\"plain\"\r\nContent-Type: \r\n\r\nx\r\n"), std::string::npos) << bytes;
}

TEST(VMIMENode, BoundaryAvoidsEveryPartsData)
{
    // Data holding many candidate boundaries: whatever is drawn is checked.
    std::string crowded;
    // Steps of 7 pass through all 26 letters, beginning a, h, o, v, c. i / 25 shifts the run by
    // one letter after every 25, so the text does not merely repeat: i = 25 gives (175 + 1) % 26 =
    // 20, a u, where 175 % 26 alone would give a t.
    for (int i = 0; i < 20000; ++i)
        crowded.push_back(char('a' + (i * 7 + i / 25) % 26));
    VSmartPtr<VMutableArray> parts = VMutableArray::array();
    parts->addObject(filePart("f", "f.txt", "text/plain", crowded));
    // The boundary is drawn anew by each call, so one round would prove little; the body is
    // written twenty times from the same part.
    for (int round = 0; round < 20; ++round) {
        VSmartPtr<VString> boundary;
        ASSERT_TRUE(writeMultipartBody(parts.get(), &boundary));
        std::string b = utf8(boundary);
        EXPECT_EQ(b.find('z'), std::string::npos);
        EXPECT_EQ(crowded.find(b), std::string::npos) << b;
    }
}

// A CR, LF or quote in a name, filename or type would end the line or the quoted value early and
// change the head that a reader sees. The writer answers null instead of escaping such a value.
// The last case shows that this also holds for a quoted charset, which is ordinary in a media type
// elsewhere.
TEST(VMIMENode, HeadBreakingNamesAreRefused)
{
    struct Case {
        const char* name;
        const char* filename;
        const char* type;
    } cases[] = {
        { "a\r\nX-Injected: 1", nullptr, "text/plain" },
        { "a\nb", nullptr, "text/plain" },
        { "a\"; filename=\"evil", nullptr, "text/plain" },
        { "a", "x\r.txt", "text/plain" },
        { "a", "x\".txt", "text/plain" },
        { "a", "x.txt", "text/plain\r\nX: 1" },
        { "a", "x.txt", "text/plain; charset=\"utf-8\"" },
    };
    for (const Case& c : cases) {
        // Two good parts stand before the bad one, so the cases also show that one bad part
        // refuses the whole body and no shorter body is written.
        VSmartPtr<VMutableArray> parts = twoParts();
        parts->addObject(filePart(c.name, c.filename, c.type, "data"));
        VSmartPtr<VString> boundary;
        EXPECT_FALSE(writeMultipartBody(parts.get(), &boundary)) << c.name << " " << (c.filename ? c.filename : "");
        // The same refusal seen through a request: setMIMEParts takes the parts without a report,
        // and the null appears only when the message is put together.
        VSmartPtr<VMutableHTTPRequest> request
            = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(text("http://h/upload")));
        request->setMIMEParts(parts);
        EXPECT_FALSE(request->serializedMessage(false));
    }
}

TEST(VMIMENode, NulInAContentTypeStaysInTheHead)
{
    VSmartPtr<VMutableArray> parts = VMutableArray::array();
    VSmartPtr<VMIMENode> part = filePart("a", nullptr, nullptr, "data");
    // The length is given because a C string would end at the zero: 5 bytes for "text/", 1 for the
    // zero and 5 for "plain" make 11. The same 11 must come back after the split, and the data
    // behind the head must be whole.
    part->setContentType(VString::stringWithBytes("text/\0plain", 11, kVStringEncodingUTF8));
    parts->addObject(part);
    VSmartPtr<VString> boundary;
    VSmartPtr<VMutableData> body = writeMultipartBody(parts.get(), &boundary);
    ASSERT_TRUE(body);
    VSmartPtr<VMutableArray> split = parseMultipartBody(body.get(), boundary.get());
    ASSERT_TRUE(split);
    ASSERT_EQ(split->count(), 1);
    EXPECT_EQ(bytesOf(vCast<VMIMENode>(split->rawObjectAtIndex(0))->data()), "data");
    EXPECT_EQ(vCast<VMIMENode>(split->rawObjectAtIndex(0))->contentType()->length(), 11u);
}

// A body is split entirely or not at all: any flaw in its frame gives null instead of the parts
// found so far. An empty part at the end of this test shows what is still accepted.
TEST(VMIMENode, MalformedBodiesGiveNoParts)
{
    // In order: a line break before the first boundary, no line break after the end marker, an end
    // marker without its dashes, a head without a blank line, a part with neither head nor data,
    // no closing boundary, a body shorter than the boundary, an empty body, and an end marker with
    // one dash. The last one loses two parts that were well formed.
    const char* cases[] = {
        "\r\n--bnd\r\nContent-Type: a\r\n\r\nx\r\n--bnd--\r\n",
        "--bnd\r\nContent-Type: a\r\n\r\nx\r\n--bnd--",
        "--bnd\r\nContent-Type: a\r\n\r\nx\r\n--bnd",
        "--bnd\r\nContent-Type: a\r\nx\r\n--bnd--\r\n",
        "--bnd\r\n\r\n--bnd--\r\n",
        "--bnd\r\nContent-Type: a\r\n\r\nx",
        "--bn",
        "",
        "--bnd\r\nA: b\r\n\r\nx\r\n--bnd\r\nA: c\r\n\r\ny\r\n--bnd-\r\n",
    };
    for (const char* body : cases)
        EXPECT_FALSE(parseMultipartBody(bytesData(body).get(), text("bnd").get())) << body;
    EXPECT_FALSE(parseMultipartBody(nullptr, text("bnd").get()));

    // Two parts with unusual but accepted heads. The second writes its field name in small
    // letters, has extra blanks around the value, puts filename before name and holds no data.
    VSmartPtr<VMutableArray> parts = parseMultipartBody(
        bytesData("--bnd\r\nContent-Disposition: form-data; name=\"a\"\r\nNo colon here\r\nX: 1\r\n\r\n"
                  "one\r\n--bnd\r\ncontent-disposition:   form-data; filename=\"f.bin\"; name=\"b\"  \r\n\r\n"
                  "\r\n--bnd--\r\n")
            .get(),
        text("bnd").get());
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->count(), 2);
    VMIMENode* first = vCast<VMIMENode>(parts->rawObjectAtIndex(0));
    EXPECT_EQ(utf8(first->name()), "a");
    // Of the three lines in this head only one ends up as a field. The line without a colon does
    // not make the body malformed, and the data still begins after the blank line.
    EXPECT_EQ(first->fields()->count(), 1);
    EXPECT_EQ(bytesOf(first->data()), "one");
    VMIMENode* second = vCast<VMIMENode>(parts->rawObjectAtIndex(1));
    EXPECT_EQ(utf8(second->name()), "b");
    EXPECT_EQ(utf8(second->filename()), "f.bin");
    // No data between the blank line and the next boundary gives an empty data object; a null one
    // would read "(null)" here.
    EXPECT_EQ(bytesOf(second->data()), "");
}

// Separates three outcomes: a value, an empty value and null for a parameter that is not there.
// Looking for name must not stop at the end of the word filename. An opening quote without a
// closing one gives null, parameter names are compared with their case, and a value without quotes
// gives an empty string, not null.
TEST(VMIMENode, DispositionParameters)
{
    struct Case {
        const char* disposition;
        const char* parameter;
        const char* expected;
    } cases[] = {
        { "form-data; name=\"field\"", "name", "field" },
        { "form-data; filename=\"a.txt\"; name=\"f\"", "name", "f" },
        { "form-data; filename=\"a.txt\"", "name", nullptr },
        { "form-data; name=\"\"", "name", "" },
        { "form-data; name=\"", "name", nullptr },
        { "form-data; name=\"x\"", "Name", nullptr },
        { "form-data;   name=\"x\"  ", "name", "x" },
        { "form-data; name=xy", "name", "" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMIMENode> node = VMIMENode::node();
        node->setField(text("content-disposition"), text(c.disposition));
        VSmartPtr<VString> value = node->dispositionParameter(text(c.parameter));
        // Null has its own branch because utf8 would turn it into the text "(null)", which a real
        // value could equal too.
        if (c.expected)
            EXPECT_EQ(utf8(value), c.expected) << c.disposition;
        else
            EXPECT_FALSE(value) << c.disposition << " gave " << utf8(value);
    }
}

// python3's email parser reads our body as a multipart message with the same
// parts.
TEST(VMIMENode, PythonEmailParserReadsOurBody)
{
    // The parts go through a request here, so the Content-Type and Content-Length that it writes
    // are checked along with the body.
    VSmartPtr<VMutableHTTPRequest> request
        = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(text("http://127.0.0.1:8080/upload")));
    request->setMethod(text("POST"));
    VSmartPtr<VMutableArray> parts = twoParts();
    // Adds the parts one at a time, where HeadBreakingNamesAreRefused hands over the whole array
    // with setMIMEParts.
    for (int64_t i = 0; i < parts->count(); ++i)
        request->addMIMEPart(VSmartPtr<VMIMENode>(vCast<VMIMENode>(parts->rawObjectAtIndex(i))));
    std::string message = bytesOf(request->serializedMessage(false));
    size_t headEnd = message.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = message.substr(0, headEnd);
    // The 4 skips the CRLF CRLF that ends the head, so that the length compared with
    // Content-Length is that of the body alone.
    std::string body = message.substr(headEnd + 4);
    size_t typeAt = head.find("Content-Type: multipart/form-data; boundary=");
    ASSERT_NE(typeAt, std::string::npos) << head;
    // 44 is the length of the text searched for above, and 8 that of the boundary.
    std::string boundary = head.substr(typeAt + 44, 8);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos) << head;

    std::string path = VHostSettings::root() + "/multipart.bin";
    // The email parser wants a message head, not an HTTP request line, so only the Content-Type is
    // put before the body. The stream is a temporary that closes at the end of the statement; the
    // file is therefore complete when the script opens it.
    std::ofstream(path, std::ios::binary) << "Content-Type: multipart/form-data; boundary=" << boundary << "\r\n\r\n"
                                          << body;
    // The script insists that the parser noted no defects, since it would otherwise pass over a
    // flawed body and give what parts it could. The payload is printed in hex, matching partText.
    std::string output = runPythonCheck("multipart-check", R"PY(
import sys, email, email.policy
data = open(sys.argv[1], 'rb').read()
message = email.message_from_bytes(data, policy=email.policy.compat32)
assert message.is_multipart(), 'not multipart'
assert not message.defects, message.defects
for part in message.get_payload():
    name = part.get_param('name', header='content-disposition')
    filename = part.get_filename()
    payload = part.get_payload(decode=True)
    print('%s|%s|%s|%s' % (name, filename if filename else '(null)', part['content-type'], payload.hex()))
)PY",
        path);
    std::string expected;
    for (int64_t i = 0; i < parts->count(); ++i)
        expected += partText(vCast<VMIMENode>(parts->rawObjectAtIndex(i))) + "\n";
    EXPECT_EQ(output, expected);
}

// Bodies that curl writes for -F, captured by a python3 listener on loopback,
// split into the parts curl was given; setBody splits them by the request's
// Content-Type.
TEST(VMIMENode, CurlFormBodiesSplit)
{
    std::string folder = VHostSettings::root();
    std::string binary;
    // 131 is odd, so every byte value occurs: 7, 138, then 269 % 256 = 13 and so on. 3000 bytes
    // hold eleven full rounds of 256 and part of a twelfth.
    for (int i = 0; i < 3000; ++i)
        binary.push_back(char((i * 131 + 7) % 256));
    {
        std::ofstream(folder + "/upload.bin", std::ios::binary) << binary;
    }
    // The listener takes port 0, so the system picks a free one, and it listens before curl
    // starts, so the connect finds it. The empty "Expect:" keeps curl from waiting for a 100
    // answer that the listener does not send. The answer goes out only after Content-Length bytes
    // have come. "note=<" sends the file's content as a plain field without a filename, "report=@"
    // sends it as a file.
    std::string output = runPythonCheck("curl-capture", R"PY(
import socket, subprocess, sys, threading
folder = sys.argv[1]
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(1)
port = listener.getsockname()[1]
captured = {}
def serve():
    conn, _ = listener.accept()
    data = b''
    while b'\r\n\r\n' not in data:
        data += conn.recv(65536)
    head, body = data.split(b'\r\n\r\n', 1)
    length = 0
    for line in head.split(b'\r\n')[1:]:
        key, value = line.split(b':', 1)
        if key.strip().lower() == b'content-length':
            length = int(value)
    while len(body) < length:
        body += conn.recv(65536)
    captured['head'] = head
    captured['body'] = body
    conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
    conn.close()
thread = threading.Thread(target=serve)
thread.start()
subprocess.run(['curl', '-s', '-o', '/dev/null', '-H', 'Expect:', '-F', 'comment=hello world',
    '-F', 'report=@' + folder + '/upload.bin;type=application/x-crash',
    '-F', 'note=<' + folder + '/upload.bin', 'http://127.0.0.1:%d/upload' % port], check=True, timeout=20)
thread.join(20)
open(folder + '/curl-head.txt', 'wb').write(captured['head'])
open(folder + '/curl-body.bin', 'wb').write(captured['body'])
print('ok')
)PY",
        folder);
    ASSERT_EQ(output, "ok\n") << "curl and python3 are needed";
    std::stringstream head;
    head << std::ifstream(folder + "/curl-head.txt").rdbuf();
    std::stringstream body;
    body << std::ifstream(folder + "/curl-body.bin", std::ios::binary).rdbuf();

    std::string headText = head.str();
    size_t typeAt = headText.find("multipart/form-data; boundary=");
    ASSERT_NE(typeAt, std::string::npos) << headText;
    // 30 is the length of the text found above. The captured head has lost its closing line
    // breaks, so if this field comes last, find gives npos; the count is then still huge and
    // substr takes the rest of the text.
    std::string boundary = headText.substr(typeAt + 30, headText.find("\r\n", typeAt) - typeAt - 30);

    VSmartPtr<VMutableHTTPRequest> request
        = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(text("http://127.0.0.1/upload")));
    request->setMethod(text("POST"));
    // Set before the body, as setBody looks at this field to decide on a split. The name is in
    // small letters here and "Content-Type" in the next test; both are found.
    request->header()->setValue(text("content-type"), text(("multipart/form-data; boundary=" + boundary).c_str()));
    request->setBody(bytesData(body.str()));
    VSmartPtr<VMutableArray> parts = request->MIMEParts();
    ASSERT_TRUE(parts) << hexOf(body.str().substr(0, 200));
    ASSERT_EQ(parts->count(), 3);
    VMIMENode* comment = vCast<VMIMENode>(parts->rawObjectAtIndex(0));
    EXPECT_EQ(utf8(comment->name()), "comment");
    EXPECT_FALSE(comment->filename());
    EXPECT_EQ(bytesOf(comment->data()), "hello world");
    VMIMENode* report = vCast<VMIMENode>(parts->rawObjectAtIndex(1));
    EXPECT_EQ(utf8(report->name()), "report");
    EXPECT_EQ(utf8(report->filename()), "upload.bin");
    EXPECT_EQ(utf8(report->contentType()), "application/x-crash");
    EXPECT_EQ(bytesOf(report->data()), binary);
    VMIMENode* note = vCast<VMIMENode>(parts->rawObjectAtIndex(2));
    EXPECT_EQ(utf8(note->name()), "note");
    // Same bytes as the file part, which shows that a splitter may not treat parts without a
    // filename as text that ends at a zero.
    EXPECT_EQ(bytesOf(note->data()), binary);

    // The parameters: text parts as text, the file part as its node.
    VSmartPtr<VMutableDictionary> parameters = request->parameters();
    EXPECT_EQ(utf8(parameters->objectForKeyAsString(text("comment").get())), "hello world");
    // Compares addresses: the dictionary holds the very node that MIMEParts lists, not a copy.
    EXPECT_EQ(parameters->objectForKey(text("report").get()).get(), static_cast<VObject*>(report));

    // A second parameter after the boundary becomes part of it: no split,
    // and the parts stay.
    request->header()->setValue(
        text("content-type"), text(("multipart/form-data; boundary=" + boundary + "; x=1").c_str()));
    request->setBody(bytesData(body.str()));
    // Again the address, this time of the array: a split that fails leaves the earlier parts in
    // place. The raw body below is nevertheless the one just set, so after this the two may belong
    // to different bodies if the caller passes another one.
    EXPECT_EQ(request->MIMEParts().get(), parts.get());
    EXPECT_EQ(bytesOf(request->body()), body.str());
}

// The field is compared as it stands. The blank after the semicolon may be missing, but a capital
// in the type, a blank before the semicolon, a missing boundary or another multipart type prevents
// the split. A quoted boundary keeps its quotes and so does not match the one in the body.
TEST(VMIMENode, SetBodyNeedsTheExactMediaType)
{
    const char* body = "--bnd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--bnd--\r\n";
    struct Case {
        const char* type;
        bool splits;
    } cases[] = {
        { "multipart/form-data; boundary=bnd", true },
        { "multipart/form-data;boundary=bnd", true },
        { "Multipart/form-data; boundary=bnd", false },
        { "multipart/form-data ; boundary=bnd", false },
        { "multipart/form-data; boundary=\"bnd\"", false },
        { "multipart/form-data", false },
        { "multipart/mixed; boundary=bnd", false },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableHTTPRequest> request
            = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(text("http://h/")));
        request->header()->setValue(text("Content-Type"), text(c.type));
        request->setBody(bytesData(body));
        EXPECT_EQ(bool(request->MIMEParts()), c.splits) << c.type;
    }
}

TEST(VHTTPRequestParameters, QueryAndFormBody)
{
    // A null body means that setBody is not called at all.
    auto parametersOf = [](const char* url, const char* method, const char* body) {
        VSmartPtr<VMutableHTTPRequest> request = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(text(url)));
        request->setMethod(text(method));
        if (body)
            request->setBody(bytesData(body));
        return request->parameters();
    };
    // With POST the pairs of the query and of the body end up in one dictionary.
    VSmartPtr<VMutableDictionary> both = parametersOf("http://h/p?a=1", "POST", "b=2");
    EXPECT_EQ(both->count(), 2);
    EXPECT_EQ(utf8(both->objectForKeyAsString(text("a").get())), "1");
    EXPECT_EQ(utf8(both->objectForKeyAsString(text("b").get())), "2");
    VSmartPtr<VMutableDictionary> bodyOnly = parametersOf("http://h/p", "POST", "b=2&c=x+y");
    EXPECT_EQ(bodyOnly->count(), 2);
    EXPECT_EQ(utf8(bodyOnly->objectForKeyAsString(text("c").get())), "x y");
    // With GET the body is ignored, so only a from the query remains.
    VSmartPtr<VMutableDictionary> get = parametersOf("http://h/p?a=1", "GET", "b=2");
    EXPECT_EQ(get->count(), 1);
    // The method is compared with its case: "post" does not count as POST, and the body gives
    // nothing.
    VSmartPtr<VMutableDictionary> lowerPost = parametersOf("http://h/p", "post", "b=2");
    EXPECT_EQ(lowerPost->count(), 0);
    // A piece without "=" has the null object as its value. k and K are two keys, and the digits
    // of a percent escape may be capital or small: %C3%BC and %c3%bc give the same letter.
    VSmartPtr<VMutableDictionary> flags = parametersOf("http://h/p?flag&k=%C3%BC&K=%c3%bc", "GET", nullptr);
    EXPECT_TRUE(vCast<VNull>(flags->objectForKey(text("flag").get()).get()));
    EXPECT_EQ(utf8(flags->objectForKeyAsString(text("k").get())), "\xc3\xbc");
    EXPECT_EQ(utf8(flags->objectForKeyAsString(text("K").get())), "\xc3\xbc");
    // Nothing to read gives an empty dictionary, not null.
    EXPECT_EQ(parametersOf("http://h/p", "GET", nullptr)->count(), 0);
}

// The pairs of form texts against python3's urllib.parse.parse_qsl (a later
// key wins in both).
TEST(VHTTPRequestParameters, MatchPythonParseQsl)
{
    // One form to a line, so none may hold a line break. Among the cases: "a=3" replaces "a=1",
    // "+" is a blank while "%2B" is a plus, "&&" adds no pair, and "z==3" splits at the first "="
    // and gives "=3".
    std::vector<std::string> forms = {
        "a=1&b=2&a=3",
        "name=J%C3%BCrgen+M%c3%BCller&city=K%C3%B6ln",
        "empty=&eq=a%3Db&plus=%2B+%2b&amp=%26",
        "sp=hello%20world&pct=100%25&slash=%2Fx%2F",
        "x=1&&y=2&z==3",
        "emoji=%F0%9F%98%80&mixed=%41%62c",
    };
    std::string input;
    for (const std::string& form : forms)
        input += form + "\n";
    std::string path = VHostSettings::root() + "/forms.txt";
    std::ofstream(path) << input;
    std::string output = runPythonCheck("qsl-check", R"PY(
import sys, urllib.parse
for line in open(sys.argv[1]).read().splitlines():
    pairs = dict(urllib.parse.parse_qsl(line, keep_blank_values=True))
    print('&'.join('%s=%s' % (k.encode().hex(), v.encode().hex()) for k, v in sorted(pairs.items())))
)PY",
        path);
    std::stringstream lines(output);
    for (const std::string& form : forms) {
        std::string expected;
        // The script prints one line for each form in the order of the file, so the lines and
        // forms are walked together.
        std::getline(lines, expected);
        VSmartPtr<VMutableHTTPRequest> request = VMutableHTTPRequest::requestWithURL(
            VURL::URLWithString(text("http://h/form")));
        request->setMethod(text("POST"));
        request->setBody(bytesData(form));
        VSmartPtr<VMutableDictionary> parameters = request->parameters();
        VSmartPtr<VMutableArray> keys = parameters->allKeys();
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int64_t i = 0; i < keys->count(); ++i) {
            const VString* key = vCast<VString>(keys->rawObjectAtIndex(i));
            // Pieces without "=" have the null value here and none there.
            if (vCast<VNull>(parameters->rawObjectForKey(key)))
                continue;
            pairs.emplace_back(utf8(key), utf8(parameters->objectForKeyAsString(key)));
        }
        // The dictionary promises no order here, and the script sorts its pairs. Sorting UTF-8
        // bytes gives the same order as python's sorting by code point.
        std::sort(pairs.begin(), pairs.end());
        std::string ours;
        for (const auto& [key, value] : pairs)
            ours += (ours.empty() ? "" : "&") + hexOf(key) + "=" + hexOf(value);
        EXPECT_EQ(ours, expected) << form;
    }
}

// Pins the two different answers: write fails, writeData reports that it is not implemented. In
// both cases nothing reaches the stream below, while close is passed on to it.
TEST(VHTTPChunkedOutputStream, WritesNothingAndClosesItsStream)
{
    VSmartPtr<VMutableData> sink = VMutableData::data();
    VSmartPtr<VDataOutputStream> under = VDataOutputStream::outputStreamWithData(sink);
    VSmartPtr<VHTTPChunkedOutputStream> chunked = VHTTPChunkedOutputStream::initWithStream(under);
    EXPECT_EQ(chunked->write("abc", 3), kVResultFail);
    EXPECT_EQ(chunked->writeData(bytesData("abc").get()), kVResultNotImplemented);
    EXPECT_EQ(sink->length(), 0u);
    chunked->close();
    EXPECT_TRUE(under->isClosed());
}
