// A state update of the main window with 50 trusted users and 20 addresses,
// its text measured on Pango, beside the same strings laid out through
// pango_layout_get_pixel_size directly (the strings, widths and fonts one
// update measures, recorded once).
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAMainWindowController.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/system/VLogger.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/VHostTextMeasurer.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One request to the measurer, with its own copy of the text, so that it can be replayed after the
// window is gone.
struct Measured {
    std::string text;
    NSFont font;
    double width;
};

// Pango's measurer, recording what it is asked.
class RecordingMeasurer : public VHostTextMeasurer {
public:
    // Passes each request on to Pango, so the layout gets real sizes whether or not it is being
    // recorded.
    NSSize usedSize(const std::string& text, const NSFont& font, double width) override
    {
        if (recording)
            asked.push_back({ text, font, width });
        return pango->usedSize(text, font, width);
    }
    std::shared_ptr<VHostTextMeasurer> pango = VHostTextMeasurer::makePango();
    std::vector<Measured> asked;
    // Off at first, so the requests made while a window is being built stay out of the list.
    bool recording = false;
};

struct Window {
    // The controller is declared last and so destroyed first, while the agent and the defaults it
    // was given still exist.
    VSmartPtr<MKTAgentDefaults> defaults = newObject<KTAgentDefaultsAgent>();
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    std::unique_ptr<KTAMainWindowController> controller;

    Window()
    {
        // Console and module output is turned down before anything is built, to keep logging out
        // of the measured update. These are process-wide settings and stay in force after the
        // window is gone.
        consoleVerbosity.store(0);
        VLogger::sharedLogger()->muteModule(VString::stringWithCString("MainWndCtrl"));
        VLogger::sharedLogger()->muteModule(VString::stringWithCString("ConnInformer"));
        NSApplication::sharedApplication()->setLocalizedNameForTesting("KantoroAgent");
        VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(defaults);
        VSmartPtr<VMutableArray> acl = VMutableArray::array();
        for (int index = 0; index < 50; ++index)
            acl->addObject(VString::stringWithUTF8String(("user" + std::to_string(index) + "@example.com").c_str()));
        settings->setValueForKey(acl, kKTAgentACL);
        settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_direct_connections);
        agent->setSettings(settings);
        VSmartPtr<VMutableArray> endpoints = VMutableArray::array();
        for (int index = 0; index < 20; ++index)
            endpoints->addObject(VSocketEndpoint::createWithIPString(
                VString::stringWithUTF8String(("10.0." + std::to_string(index) + ".17").c_str()), 5850));
        agent->setLocalUDPEndpoints(endpoints);
        agent->setState(kKTAgentStateConnected, true);
        // Built once the agent has its settings, endpoints and state. Asking for the window here
        // keeps the cost of that first call out of the timed loop.
        controller = std::make_unique<KTAMainWindowController>(agent, defaults);
        (void)controller->window();
    }
};

void stateUpdateOurs(benchmark::State& state)
{
    auto measurer = std::make_shared<RecordingMeasurer>();
    // Installed before the window exists, so its layout goes through this measurer from the start.
    // Recording stays off, or the list would grow with each iteration.
    VHostTextMeasurer::setForTesting(measurer);
    Window window;
    for (auto _ : state)
        window.agent->fireStateUpdated();
    VHostTextMeasurer::setForTesting(nullptr);
}

void stateUpdatePango(benchmark::State& state)
{
    auto measurer = std::make_shared<RecordingMeasurer>();
    VHostTextMeasurer::setForTesting(measurer);
    std::vector<Measured> strings;
    {
        // The inner scope destroys the window before the measurer is reset. Recording starts after
        // construction, so the list holds what a single update asks for.
        Window window;
        measurer->recording = true;
        window.agent->fireStateUpdated();
        strings = measurer->asked;
    }
    VHostTextMeasurer::setForTesting(nullptr);
    // Reports how many layouts one iteration stands for, which is needed to read its time.
    state.counters["layouts"] = double(strings.size());

    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(context, 72);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    PangoFontDescription* description = pango_font_description_from_string("DejaVu Sans");
    // An absolute size is in Pango units of 1/1024 pixel, so this is 13 pixels whatever the
    // resolution.
    pango_font_description_set_absolute_size(description, 13 * PANGO_SCALE);
    pango_layout_set_font_description(layout, description);
    for (auto _ : state) {
        for (const Measured& entry : strings) {
            // A width of 200 becomes 204,800 Pango units. From 1e9 up the text counts as unbounded
            // and -1 turns wrapping off; multiplied by 1024, such a width would not fit an int.
            pango_layout_set_width(layout, entry.width < 1e9 ? int(entry.width * PANGO_SCALE) : -1);
            pango_layout_set_text(layout, entry.text.data(), int(entry.text.size()));
            int width = 0;
            int height = 0;
            // The setters only mark the layout as changed; asking for the size is what makes Pango
            // shape and break the text.
            pango_layout_get_pixel_size(layout, &width, &height);
            benchmark::DoNotOptimize(height);
        }
    }
    pango_font_description_free(description);
    g_object_unref(layout);
    g_object_unref(context);
    g_object_unref(map);
}

}

BENCHMARK(stateUpdateOurs)->Name("MainWindowStateUpdate:ours")->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(stateUpdatePango)->Name("MainWindowStateUpdate:pango")->Unit(benchmark::kMillisecond)->MinTime(0.3);

// Supplies main, which runs the benchmarks registered by static objects anywhere in the linked
// program.
BENCHMARK_MAIN();
