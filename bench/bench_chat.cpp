// The chat window's row heights: 1,000 message bodies of 10 to 2,000
// characters in mixed scripts measured at 584 points through the layout
// manager, as the message table measures them, beside Pango's own
// pango_layout_get_pixel_size on the same texts; and a page of 30 older
// messages arriving in a dialog of 10,000 rows, which measures exactly the
// 30 new rows.
#include "agent/chat/KTChat.h"
#include "agent/chat/KTChatDialog.h"
#include "app/chat/KTChatDialogViewController.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSTextView.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The line width used by both height benchmarks, so they wrap the same texts at the same place.
// The dialog benchmark adds 116 to it for the whole view, which makes 700.
constexpr double kWidth = 584;
constexpr size_t kBodies = 1000;

// Words of several scripts; bodies are runs of them of 10 to 2,000
// characters.
const std::vector<std::string>& bodies()
{
    // Built once from a fixed seed, so both height benchmarks measure the same texts in every run.
    static const std::vector<std::string> texts = [] {
        const char* words[] = { "hello", "world", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
            "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
            "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1", "\xF0\x9F\x98\x80",
            "https://example.com/a", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF" };
        std::vector<std::string> result;
        uint32_t seed = 12345;
        for (size_t index = 0; index < kBodies; ++index) {
            // A linear congruential generator that wraps at 32 bits. Its lowest bits repeat after
            // short periods, so the shift drops eight of them before the remainder is taken. The
            // length comes out as 10 plus 0 to 1990.
            seed = seed * 1103515245u + 12345u;
            size_t length = 10 + (seed >> 8) % 1991;
            std::string body;
            size_t characters = 0;
            // Whole words are added until the length is reached, so a body can run over by part of
            // a word: the longest, with its space, has 22 characters, so a length of 2000 can end
            // at 2021.
            while (characters < length) {
                seed = seed * 1103515245u + 12345u;
                const char* word = words[(seed >> 8) % (sizeof(words) / sizeof(words[0]))];
                body += word;
                body += ' ';
                // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top bits
                // and are skipped, so the four-byte emoji counts as one.
                for (const char* byte = word; *byte; ++byte)
                    characters += (static_cast<unsigned char>(*byte) & 0xC0) != 0x80;
                ++characters;
            }
            result.push_back(body);
        }
        return result;
    }();
    return texts;
}

void heightsThroughLayoutManager(benchmark::State& state)
{
    const std::vector<std::string>& texts = bodies();
    for (auto _ : state) {
        double total = 0;
        for (const std::string& body : texts) {
            // A new layout manager for each body, so nothing is reused from the text before and
            // its setup is part of the cost.
            NSLayoutManager layoutManager;
            layoutManager.setTextStorage(body, NSFont::systemFontOfSize(12));
            // The height is the largest float, in effect no limit, so the used rectangle grows
            // with the text. Without the padding set to 0 below, lines would be narrower than 584
            // and could wrap earlier.
            layoutManager.textContainer()->size = NSSize { kWidth, 3.4028234663852886e38 };
            layoutManager.textContainer()->lineFragmentPadding = 0;
            total += NSHeight(layoutManager.usedRectForTextContainer());
        }
        benchmark::DoNotOptimize(total);
    }
    // Counts bodies, not passes, so the reported rate is texts measured per second.
    state.SetItemsProcessed(int64_t(state.iterations() * kBodies));
}

void heightsThroughPango(benchmark::State& state)
{
    // Font map, context, font and layout are set up once outside the loop; a pass only changes the
    // text and asks for the size.
    const std::vector<std::string>& texts = bodies();
    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(map);
    // The context keeps its own reference to the map, so this one can be given up at once.
    g_object_unref(map);
    // At 72 dots per inch a point is one pixel, so the pixel heights compare with the points of
    // the other side.
    pango_cairo_context_set_resolution(context, 72);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "DejaVu Sans");
    // Pango counts in units of 1/1024, so the size is passed as 12288 and the width of 584 as
    // 598016.
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    // Breaks between words, and inside a word only when it does not fit on a line by itself.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(layout, int(kWidth * PANGO_SCALE));
    for (auto _ : state) {
        double total = 0;
        for (const std::string& body : texts) {
            pango_layout_set_text(layout, body.data(), int(body.size()));
            int width = 0;
            int height = 0;
            pango_layout_get_pixel_size(layout, &width, &height);
            total += height;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kBodies));
    // The layout has its own copy of the description and its own reference to the context; these
    // calls give up the ones taken here.
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
}

// Builds a message packet for chat c1 with count messages from u1, their uids rising from
// firstUid. The chat and the sender must be those that pageIntoLargeDialog announces in its first
// packet.
VSmartPtr<VMutableDictionary> messagePacket(int64_t firstUid, int count)
{
    VSmartPtr<VMutableArray> content = VMutableArray::array();
    for (int index = 0; index < count; ++index) {
        VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
        message->setObjectForKey(VNumber::numberWithLongLong(firstUid + index), VSTR("uid"));
        message->setObjectForKey(VSTR("u1"), VSTR("from"));
        message->setObjectForKey(VSTR("a message of a few words"), VSTR("body"));
        message->setObjectForKey(VDate::dateWithTimeIntervalSinceReferenceDate(795'002'400.0), VSTR("ts"));
        content->addObject(message);
    }
    VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionaryWithObject(VSTR("message"), VSTR("tag"));
    packet->setObjectForKey(VSTR("c1"), VSTR("chatuid"));
    packet->setObjectForKey(content, VSTR("content"));
    return packet;
}

// The time this thread has run: a page's bound is on the work it does, which
// a loaded machine's scheduler does not stretch.
double threadMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Only the difference of two calls has a meaning. The seconds and nanoseconds join as
    // milliseconds: 2 s and 500,000,000 ns give 2500.
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void pageIntoLargeDialog(benchmark::State& state)
{
    // Console output and the chat's log are turned down first, so that writing them does not count
    // as work of a page.
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("Chat"));
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    agent->setState(kKTAgentStateConnected, true);
    VSmartPtr<KTChat> chat = newObject<KTChat>();
    chat->setDelegate(agent.get());
    // From here the packet is built from the inside out: a participant u1 in a chat c1, that chat
    // in a set-chats query, and the query in an iq packet. It goes in before the dialog is asked
    // for by its uid and before any message for that chat.
    VSmartPtr<VMutableDictionary> participant = VMutableDictionary::dictionaryWithObject(VSTR("u1"), VSTR("uid"));
    VSmartPtr<VMutableDictionary> element = VMutableDictionary::dictionaryWithObject(VSTR("c1"), VSTR("chatuid"));
    element->setObjectForKey(VArray::arrayWithSmartPtr(participant), VSTR("participants"));
    VSmartPtr<VMutableDictionary> setChats = VMutableDictionary::dictionaryWithObject(VSTR("set-chats"), VSTR("query"));
    setChats->setObjectForKey(VSTR("self"), VSTR("selfuid"));
    setChats->setObjectForKey(VArray::arrayWithSmartPtr(element), VSTR("chats"));
    VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionaryWithObject(VSTR("iq"), VSTR("tag"));
    packet->setObjectForKey(VArray::arrayWithSmartPtr(setChats), VSTR("content"));
    chat->onPacket(packet);
    VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(VString::stringWithUTF8String("c1"));
    // 10,000 rows, newest uids at 1,000,000 and down.
    int64_t oldest = 1'000'000;
    // Twenty packets of 500, each older than the one before: the first holds uids 999,500 to
    // 999,999, and the last leaves oldest at 990,000.
    for (int chunk = 0; chunk < 20; ++chunk) {
        oldest -= 500;
        chat->onPacket(messagePacket(oldest, 500));
    }
    KTChatDialogViewController controller;
    // The view gets its size before the dialog, because the height of a wrapped row depends on the
    // width.
    controller.view()->setFrame(NSMakeRect(0, 0, kWidth + 116, 557));
    controller.setDialog(dialog.get());
    KTChatDialogTableView* table = controller.dialogView()->tableView();
    uint64_t measured = 0;
    double slowest = 0;
    double slowestWall = 0;
    for (auto _ : state) {
        // Each page ends right below the oldest uid so far. Pages are never taken out again, so
        // the dialog grows by 30 rows with each pass.
        oldest -= 30;
        VSmartPtr<VMutableDictionary> page = messagePacket(oldest, 30);
        // The table's counter keeps running, so the rows measured for this page are the difference
        // across onPacket.
        uint64_t before = table->heightRequests();
        // The clocks enclose onPacket alone, while the benchmark's own time also includes building
        // the packet. The thread clock is started last and read first, so the wall time spans
        // slightly more than the thread time.
        auto start = std::chrono::steady_clock::now();
        double startRun = threadMilliseconds();
        chat->onPacket(page);
        double ran = threadMilliseconds() - startRun;
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        // Both maxima run over all passes, whereas measured keeps the count of the latest page.
        slowest = std::max(slowest, ran);
        slowestWall = std::max(slowestWall, took.count());
        measured = table->heightRequests() - before;
        if (measured != 30)
            state.SkipWithError("a page measured other rows than its own");
    }
    state.counters["rows_measured"] = double(measured);
    state.counters["slowest_ms"] = slowest;
    state.counters["slowest_wall_ms"] = slowestWall;
    // The bound is on the slowest single page, not the average, so one page of 5 ms or more fails
    // the whole benchmark. The wall time is only reported.
    if (slowest >= 5)
        state.SkipWithError("a page took 5 ms or more of its thread's time");
    // Cuts the links that were made with plain pointers while both ends still exist.
    controller.setDialog(nullptr);
    chat->setDelegate(nullptr);
}

}

BENCHMARK(heightsThroughLayoutManager)->Name("ChatRowHeights:LayoutManager")->Unit(benchmark::kMillisecond);
BENCHMARK(heightsThroughPango)->Name("ChatRowHeights:Pango")->Unit(benchmark::kMillisecond);
// The number of iterations is left to the library, so how far the dialog grows past 10,000 rows
// depends on how fast the pages go in.
BENCHMARK(pageIntoLargeDialog)->Name("ChatHistoryPage:InsertInto10000")->Unit(benchmark::kMillisecond);
