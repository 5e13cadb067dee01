/*
 * Exercises the pasteboard from the caller's side and from that of other programs: what one side
 * clears, puts or promises, the other must read, and a writer without ownership must be refused.
 * The same function API runs over a fake, then over a real X server with xclip as the other
 * application; the file store is driven through two back-end objects directly. Ownership starts
 * with a clear and ends when someone else copies or clears. The back-end in use and gKeeperCalls
 * are process-wide, so tests put their own back-end in, take it out again, and reset the counter
 * before counting.
 */
#include "host/Pasteboard/VHostPasteboard.h"
#include "host/Pasteboard/fake/VHostPasteboardFake.h"

#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>
#include <string>

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string textOf(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

struct Reference {
    VHostPasteboard* pasteboard = nullptr;
    // A failed creation is recorded but does not stop the test, which is why the destructor checks
    // for null.
    Reference() { EXPECT_EQ(VHostPasteboardCreate(kVHostPasteboardClipboard, &pasteboard), 0); }
    ~Reference()
    {
        if (pasteboard)
            pasteboard->release();
    }
};

// A keeper that puts a fixed text for whatever flavor is asked.
std::atomic<int> gKeeperCalls { 0 };
// The context is the address of a std::string of the caller, which must live as long as the keeper
// may be called. The data goes in through the same put function a writer uses, and its status
// becomes the keeper's own. The counter is atomic because the X11 test has this run on another
// thread than the one that reads it.
int32_t keepWithText(VHostPasteboard* pasteboard, VHostPasteboardItemID item, const std::string& flavor, void* context)
{
    ++gKeeperCalls;
    std::vector<uint8_t> data = bytesOf(*static_cast<std::string*>(context));
    return VHostPasteboardPutItemFlavor(pasteboard, item, flavor, &data, 0);
}

// xclip -i stays behind as the owner of the selection: its output goes to
// /dev/null so that nothing waits for it, and only the first process is
// awaited.
int xclipCopy(const std::string& target, const std::string& file)
{
    std::vector<std::string> arguments = { "xclip", "-selection", "clipboard", "-i", "-t", target, file };
    // argv points into the strings of arguments, so that vector must stay unchanged until the
    // spawn has returned.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 and 1 are redirected in the child; 2 stays inherited, so xclip's error
    // messages still reach the test's log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns the error number itself, so any value but 0 means
    // that there is no child to wait for.
    int spawned = posix_spawnp(&pid, "xclip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // A child ended by a signal has no exit status and counts as a failure, like one that was
    // never started.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Repeatable binary data, zero bytes included: offsets 0, 1, 2 and 7 give 0, 131, 6 and 150.
// Without the i / 7 term the bytes would repeat every 256; with it they repeat every 1792, so a
// lost or misplaced transfer piece of a power-of-two size shows up in the comparison.
std::string pattern(size_t length)
{
    std::string text(length, 0);
    for (size_t i = 0; i < length; ++i)
        text[i] = char((i * 131 + i / 7) & 0xff);
    return text;
}

}

TEST(VHostPasteboardTest, TheStoreKeepsPromisesAndRefusesWritersThatDoNotOwnIt)
{
    std::shared_ptr<VHostPasteboardFake> fake = VHostPasteboardFake::install();
    Reference reference;
    VHostPasteboard* pasteboard = reference.pasteboard;
    EXPECT_EQ(VHostPasteboardSynchronize(pasteboard), 0u);
    std::vector<uint8_t> text = bytesOf("text");
    // Nobody has cleared yet, so this process owns nothing and may not write.
    EXPECT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.utf8-plain-text", &text, 0), kVHostNotPasteboardOwnerErr);
    ASSERT_EQ(VHostPasteboardClear(pasteboard), 0);
    // The modified flag is reported once: the first synchronize after the clear carries it, the
    // second gives ownership alone.
    EXPECT_EQ(VHostPasteboardSynchronize(pasteboard), kVHostPasteboardModified | kVHostPasteboardClientIsOwner);
    EXPECT_EQ(VHostPasteboardSynchronize(pasteboard), kVHostPasteboardClientIsOwner);
    ASSERT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.utf8-plain-text", &text, 0), 0);
    EXPECT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.utf8-plain-text", &text, 0), kVHostDuplicatePasteboardFlavorErr);
    // Item 1 is the sole item so far, so identifier 3 is out of range.
    EXPECT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 3, "public.png", &text, 0), kVHostBadPasteboardIndexErr);
    // Null data makes a promise: the flavor is listed, and its bytes are asked of the keeper when
    // someone reads them.
    ASSERT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.png", nullptr, 0), 0);
    VHostPasteboardItemID item = 0;
    // Both flavors went into item 1, so there is still no second item.
    EXPECT_EQ(VHostPasteboardGetItemIdentifier(pasteboard, 2, &item), kVHostBadPasteboardIndexErr);
    std::vector<uint8_t> data;
    // Without a keeper a promise gives no data.
    EXPECT_EQ(VHostPasteboardCopyItemFlavorData(pasteboard, 1, "public.png", &data), kVHostBadPasteboardFlavorErr);
    std::string kept = "kept data";
    ASSERT_EQ(VHostPasteboardSetPromiseKeeper(pasteboard, keepWithText, &kept), 0);
    gKeeperCalls = 0;
    // The fake pastes as another application would and hands back a future; get() waits for the
    // pair of status and data.
    auto pasted = fake->paste(1, "public.png").get();
    EXPECT_EQ(pasted.first, 0);
    EXPECT_EQ(textOf(pasted.second), "kept data");
    EXPECT_EQ(gKeeperCalls.load(), 1);
    // Kept once, read again without the keeper.
    EXPECT_EQ(VHostPasteboardCopyItemFlavorData(pasteboard, 1, "public.png", &data), 0);
    EXPECT_EQ(gKeeperCalls.load(), 1);

    // Another application's copy is a change that takes the ownership.
    fake->copy({ { { "public.utf8-plain-text", false, bytesOf("theirs") } } });
    EXPECT_EQ(VHostPasteboardSynchronize(pasteboard), kVHostPasteboardModified);
    // The earlier clear no longer counts: after a foreign copy this process would have to clear
    // again before it could write.
    EXPECT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.rtf", &text, 0), kVHostNotPasteboardOwnerErr);
    // The injected failure covers one read. Its status must come through unchanged, and the next
    // read of the same flavor succeeds.
    fake->failNext("data", 1, -25133);
    EXPECT_EQ(VHostPasteboardCopyItemFlavorData(pasteboard, 1, "public.utf8-plain-text", &data), -25133);
    EXPECT_EQ(VHostPasteboardCopyItemFlavorData(pasteboard, 1, "public.utf8-plain-text", &data), 0);
    EXPECT_EQ(textOf(data), "theirs");
    VHostPasteboard* unknown = nullptr;
    EXPECT_EQ(VHostPasteboardCreate("no such pasteboard", &unknown), kVHostPasteboardParamErr);
    VHostPasteboardFake::uninstall();
}

TEST(VHostPasteboardTest, TheTypeTablesAndTheFlippers)
{
    std::string tag;
    ASSERT_TRUE(VHostUTTypeCopyPreferredTagWithClass("public.png", kVHostUTTagClassOSType, &tag));
    EXPECT_EQ(tag, "PNGf");
    ASSERT_TRUE(VHostUTTypeCopyPreferredTagWithClass("public.file-url", kVHostUTTagClassX11Target, &tag));
    EXPECT_EQ(tag, "text/uri-list");
    // A tag class that differs by one added letter is unknown, so even a declared type has no tag
    // in it.
    EXPECT_FALSE(VHostUTTypeCopyPreferredTagWithClass("public.png", kVHostUTTagClassNSPboardType + std::string("x"), &tag));
    std::string type;
    // MIME types compare without regard to case: IMAGE/JPEG finds public.jpeg.
    ASSERT_TRUE(VHostUTTypeCreatePreferredIdentifierForTag(kVHostUTTagClassMIMEType, "IMAGE/JPEG", &type));
    EXPECT_EQ(type, "public.jpeg");
    ASSERT_TRUE(VHostUTTypeCreatePreferredIdentifierForTag(kVHostUTTagClassOSType, "fssP", &type));
    EXPECT_FALSE(VHostUTTypeCreatePreferredIdentifierForTag(kVHostUTTagClassOSType, "none", &type));
    EXPECT_TRUE(VHostUTTypeHasDeclaration("public.utf16-plain-text"));
    EXPECT_FALSE(VHostUTTypeHasDeclaration("dyn.ah62d4rv4gu8y"));

    std::vector<uint8_t> data = { 1, 2, 3, 4 };
    // With no flipper installed the call reports that no handler was found and leaves the bytes
    // alone; the swap below still starts from 1, 2, 3, 4.
    EXPECT_EQ(VHostCoreEndianFlipData(kVHostAppleEventDomain, VHostFourCharCode("utxt"), 0, &data, false),
        kVHostPasteboardHandlerNotFoundErr);
    {
        std::shared_ptr<VHostPasteboardFake> fake = VHostPasteboardFake::install();
        fake->installSwappingFlipper({ "utxt" });
        EXPECT_EQ(VHostCoreEndianFlipData(kVHostAppleEventDomain, VHostFourCharCode("utxt"), 0, &data, false), 0);
        // Swapped in 16-bit units: 1, 2, 3, 4 becomes 2, 1, 4, 3.
        EXPECT_EQ(data, std::vector<uint8_t>({ 2, 1, 4, 3 }));
        // Flippers are found by domain as well as type, so the same type in another domain has
        // none.
        EXPECT_EQ(VHostCoreEndianFlipData(kVHostResourceDomain, VHostFourCharCode("utxt"), 0, &data, false),
            kVHostPasteboardHandlerNotFoundErr);
        VHostPasteboardFake::uninstall();
    }
    EXPECT_EQ(VHostCoreEndianFlipData(kVHostAppleEventDomain, VHostFourCharCode("utxt"), 0, &data, false),
        kVHostPasteboardHandlerNotFoundErr);
}

TEST(VHostPasteboardTest, TheX11ClipboardAgainstXclip)
{
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    // The back-end goes before the server does.
    struct Installed {
        Installed(const std::string& display) { VHostPasteboardBackend::setForTesting(VHostPasteboardCreateX11Backend(display)); }
        // Locals go in reverse order of declaration: first the reference, then this, which takes
        // the back-end out, and the X server last. Moving these declarations would break that.
        ~Installed() { VHostPasteboardBackend::setForTesting(nullptr); }
    } installed(xvfb.name());
    ASSERT_TRUE(VHostPasteboardBackend::current());
    Reference reference;
    VHostPasteboard* pasteboard = reference.pasteboard;

    // xclip copies a text: one item, read through the type table.
    std::string file = writeTestFile("copied.txt", "copied by xclip");
    ASSERT_EQ(xclipCopy("UTF8_STRING", file), 0);
    // xclip's taking of the selection reaches this process asynchronously, hence the polling. The
    // poll that succeeds also uses up the modified flag, so the next wait needs a new change.
    ASSERT_TRUE(waitUntil([&] { return (VHostPasteboardSynchronize(pasteboard) & kVHostPasteboardModified) != 0; }));
    uint32_t count = 0;
    ASSERT_EQ(VHostPasteboardGetItemCount(pasteboard, &count), 0);
    ASSERT_EQ(count, 1u);
    std::vector<std::string> flavors;
    ASSERT_EQ(VHostPasteboardCopyItemFlavors(pasteboard, 1, &flavors), 0);
    // An exact comparison: anything else the owner offers besides the text must not turn up as a
    // flavor.
    EXPECT_EQ(flavors, std::vector<std::string>({ "public.utf8-plain-text" }));
    std::vector<uint8_t> data;
    ASSERT_EQ(VHostPasteboardCopyItemFlavorData(pasteboard, 1, "public.utf8-plain-text", &data), 0);
    EXPECT_EQ(textOf(data), "copied by xclip");

    // A 7 MiB PNG both ways goes in INCR pieces.
    std::string large = pattern(7 << 20);
    std::string png = writeTestFile("large.png", large);
    ASSERT_EQ(xclipCopy("image/png", png), 0);
    ASSERT_TRUE(waitUntil([&] { return (VHostPasteboardSynchronize(pasteboard) & kVHostPasteboardModified) != 0; }));
    ASSERT_EQ(VHostPasteboardCopyItemFlavorData(pasteboard, 1, "public.png", &data), 0);
    // Compared as a bool so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(textOf(data) == large);

    // Takes the selection back from xclip; the puts below would be refused without it.
    ASSERT_EQ(VHostPasteboardClear(pasteboard), 0);
    std::vector<uint8_t> ours = bytesOf(large);
    ASSERT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.png", &ours, 0), 0);
    std::vector<uint8_t> text = bytesOf("ours");
    ASSERT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.utf8-plain-text", &text, 0), 0);
    std::string output;
    // This thread is blocked until xclip ends, so the pasteboard has to answer the request from
    // another thread.
    ASSERT_EQ(runTestCommand({ "xclip", "-selection", "clipboard", "-o", "-t", "TARGETS" }, &output), 0);
    EXPECT_NE(output.find("image/png"), std::string::npos) << output;
    EXPECT_NE(output.find("UTF8_STRING"), std::string::npos) << output;
    output.clear();
    ASSERT_EQ(runTestCommand({ "xclip", "-selection", "clipboard", "-o", "-t", "image/png" }, &output), 0);
    EXPECT_TRUE(output == large) << output.size();
    output.clear();
    // Without -t xclip asks for text, so it must get the text flavor and not the PNG that was put
    // first.
    ASSERT_EQ(runTestCommand({ "xclip", "-selection", "clipboard", "-o" }, &output), 0);
    EXPECT_EQ(output, "ours");

    // A promise is kept on the selection thread when xclip pastes.
    ASSERT_EQ(VHostPasteboardClear(pasteboard), 0);
    std::string kept = "promised text";
    ASSERT_EQ(VHostPasteboardSetPromiseKeeper(pasteboard, keepWithText, &kept), 0);
    ASSERT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.html", nullptr, 0), 0);
    gKeeperCalls = 0;
    output.clear();
    ASSERT_EQ(runTestCommand({ "xclip", "-selection", "clipboard", "-o", "-t", "text/html" }, &output), 0);
    EXPECT_EQ(output, "promised text");
    EXPECT_EQ(gKeeperCalls.load(), 1);
    // The keeper holds the address of the local string kept, so it is removed before that string
    // goes.
    ASSERT_EQ(VHostPasteboardSetPromiseKeeper(pasteboard, nullptr, nullptr), 0);

    // A uri-list gives one file-URL item per URI.
    std::string list = writeTestFile("list", "file:///tmp/a%20b\r\n# comment\r\nfile:///tmp/c\r\n");
    ASSERT_EQ(xclipCopy("text/uri-list", list), 0);
    // Our own clear above is a change too: wait until xclip owns it.
    ASSERT_TRUE(waitUntil([&] { return (VHostPasteboardSynchronize(pasteboard) & kVHostPasteboardClientIsOwner) == 0; }));
    ASSERT_EQ(VHostPasteboardGetItemCount(pasteboard, &count), 0);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(VHostPasteboardCopyItemFlavorData(pasteboard, 2, "public.file-url", &data), 0);
    // The comment line takes no item number and the line ending is not part of the URL: the second
    // URI is item 2.
    EXPECT_EQ(textOf(data), "file:///tmp/c");
    VHostPasteboardItemID item = 0;
    EXPECT_EQ(VHostPasteboardGetItemIdentifier(pasteboard, 3, &item), kVHostBadPasteboardIndexErr);
    EXPECT_EQ(VHostPasteboardPutItemFlavor(pasteboard, 1, "public.png", &text, 0), kVHostNotPasteboardOwnerErr);
}

// The pasteboard's handling of a broken connection is its own: another X11
// user of the process, whose connection breaks, still reaches the handler it
// installed (the helper below ends with 7 there; the pasteboard's handling
// would have it end with Xlib's 1).
TEST(VHostPasteboardTest, AnotherX11UserKeepsItsBrokenConnectionHandler)
{
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    std::vector<char> buffer(4096);
    // readlink adds no terminating zero, so the path is built below from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    ASSERT_GT(length, 0);
    std::string output;
    // Runs this test program again as a child, because a broken X connection ends the whole
    // process. The DISPLAY setting reaches the child alone, and leak detection is off so that a
    // leak report cannot replace the exit status read here.
    EXPECT_EQ(runTestCommand({ "/usr/bin/env", "DISPLAY=" + xvfb.name(), "ASAN_OPTIONS=detect_leaks=0",
                                 std::string(buffer.data(), size_t(length)), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=VHostPasteboardTest.DISABLED_ABrokenForeignConnection" },
                  &output),
        7)
        << output;
}

// The other X11 user: Xlib's calls are looked up in the process (the
// pasteboard links the library), its header being the host back-ends' own.
TEST(VHostPasteboardTest, DISABLED_ABrokenForeignConnection)
{
    using OpenDisplay = void* (*)(const char*);
    using IOErrorHandler = int (*)(void*);
    using SetIOErrorHandler = IOErrorHandler (*)(IOErrorHandler);
    using ConnectionNumber = int (*)(void*);
    using Sync = int (*)(void*, int);
    auto open = reinterpret_cast<OpenDisplay>(dlsym(RTLD_DEFAULT, "XOpenDisplay"));
    auto setHandler = reinterpret_cast<SetIOErrorHandler>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
    auto connection = reinterpret_cast<ConnectionNumber>(dlsym(RTLD_DEFAULT, "XConnectionNumber"));
    auto sync = reinterpret_cast<Sync>(dlsym(RTLD_DEFAULT, "XSync"));
    // dlsym gives null for a name that no loaded library has.
    ASSERT_TRUE(open && setHandler && connection && sync);
    const char* name = getenv("DISPLAY");
    ASSERT_TRUE(name);
    void* foreign = open(name);
    ASSERT_TRUE(foreign);
    // The handler must not return, since Xlib would then end the process with its own status. A
    // lambda without captures converts to the plain function pointer needed.
    setHandler([](void*) -> int { _exit(7); });
    // The pasteboard connects after the other user has set its handler.
    VHostPasteboardBackend::setForTesting(VHostPasteboardCreateX11Backend(name));
    ASSERT_TRUE(VHostPasteboardBackend::current());
    // Breaks the connection while its descriptor stays open, so Xlib finds out by itself at the
    // round trip that XSync makes.
    shutdown(connection(foreign), SHUT_RDWR);
    sync(foreign, 0);
    _exit(0);
}

TEST(VHostPasteboardTest, TheFileStoreIsSharedByTheProcessesOfTheHostRoot)
{
    // Two back-ends stand for two processes of the same host root.
    std::shared_ptr<VHostPasteboardBackend> first = VHostPasteboardCreateFileStoreBackend();
    std::shared_ptr<VHostPasteboardBackend> second = VHostPasteboardCreateFileStoreBackend();
    // The store lives on disk and may have been changed before, so the count is compared with its
    // earlier value, not with a fixed number.
    uint64_t before = second->changeCount();
    ASSERT_EQ(first->clear(), 0);
    EXPECT_EQ(second->changeCount(), before + 1);
    EXPECT_TRUE(first->ownedByThisProcess());
    EXPECT_FALSE(second->ownedByThisProcess());
    std::vector<uint8_t> text = bytesOf("shared text");
    ASSERT_EQ(first->putFlavor(1, "public.utf8-plain-text", &text), 0);
    ASSERT_EQ(first->putFlavor(1, "public.png", nullptr), 0);
    EXPECT_EQ(second->putFlavor(1, "public.rtf", &text), kVHostNotPasteboardOwnerErr);
    uint32_t count = 0;
    ASSERT_EQ(second->itemCount(&count), 0);
    EXPECT_EQ(count, 1u);
    std::vector<std::string> flavors;
    ASSERT_EQ(second->itemFlavors(1, &flavors), 0);
    // Flavors are listed in the order they were put, and an unkept promise is listed like the
    // others.
    EXPECT_EQ(flavors, std::vector<std::string>({ "public.utf8-plain-text", "public.png" }));
    std::vector<uint8_t> data;
    ASSERT_EQ(second->itemFlavorData(1, "public.utf8-plain-text", &data), 0);
    EXPECT_EQ(textOf(data), "shared text");
    // A promise is kept for its own process only, and shared once kept.
    EXPECT_EQ(second->itemFlavorData(1, "public.png", &data), kVHostBadPasteboardFlavorErr);
    std::string kept = "kept for us";
    // The keeper is set, and puts its data, through the function API, which works on the installed
    // back-end; that must be first, the one that made the promise.
    VHostPasteboardBackend::setForTesting(first);
    VHostPasteboard* reference = nullptr;
    ASSERT_EQ(VHostPasteboardCreate(kVHostPasteboardClipboard, &reference), 0);
    ASSERT_EQ(VHostPasteboardSetPromiseKeeper(reference, keepWithText, &kept), 0);
    ASSERT_EQ(first->itemFlavorData(1, "public.png", &data), 0);
    EXPECT_EQ(textOf(data), "kept for us");
    reference->release();
    VHostPasteboardBackend::setForTesting(nullptr);
    // The keeper's put has stored the data, so the other back-end now reads what it was refused
    // before.
    ASSERT_EQ(second->itemFlavorData(1, "public.png", &data), 0);
    EXPECT_EQ(textOf(data), "kept for us");
    // The other process takes it over.
    ASSERT_EQ(second->clear(), 0);
    EXPECT_FALSE(first->ownedByThisProcess());
    ASSERT_EQ(first->itemCount(&count), 0);
    EXPECT_EQ(count, 0u);

    // A damaged state file reads as an empty pasteboard.
    std::string state = hostPath("/var/tmp/kt-pasteboard/state");
    FILE* file = fopen(state.c_str(), "wb");
    ASSERT_TRUE(file);
    const uint8_t damaged[] = { 0x42, 0x50, 0x54, 0x4b, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xff, 0xff, 0xff, 0x7f };
    fwrite(damaged, 1, sizeof damaged, file);
    fclose(file);
    // Reading must still succeed, with no items, rather than return an error.
    ASSERT_EQ(first->itemCount(&count), 0);
    EXPECT_EQ(count, 0u);
}
