#pragma once

#include "host/AppKit/NSColor.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Text of a field as runs of UTF-8, each with its own colour or the field's
// text colour, and a link (the address the run opens when clicked) or none:
// the attributed strings of the widget tree, as far as the product styles
// text. The font is the field's. Any thread.
class VHostStyledText {
public:
    struct Run {
        std::string text;
        std::optional<NSColor> color;
        // The address the run opens when clicked (empty: none), and whether
        // it is underlined once.
        std::string link;
        bool underline = false;
        bool operator==(const Run& other) const
        {
            return text == other.text && color == other.color && link == other.link && underline == other.underline;
        }
    };

    VHostStyledText() = default;
    explicit VHostStyledText(std::string text)
    {
        if (!text.empty())
            m_runs.push_back({ std::move(text), std::nullopt, std::string(), false });
    }

    // Adds text at the end; it joins the last run when its colour and link
    // are the same.
    void append(const std::string& text, std::optional<NSColor> color = std::nullopt,
        const std::string& link = std::string())
    {
        if (text.empty())
            return;
        if (!m_runs.empty() && m_runs.back().color == color && m_runs.back().link == link && !m_runs.back().underline)
            m_runs.back().text += text;
        else
            m_runs.push_back({ text, std::move(color), link, false });
    }
    // A link run of its own, never merged with its neighbours.
    void appendLink(const std::string& text, const std::string& link, std::optional<NSColor> color, bool underline)
    {
        if (!text.empty())
            m_runs.push_back({ text, std::move(color), link, underline });
    }
    void append(const VHostStyledText& other)
    {
        for (const Run& run : other.m_runs) {
            if (run.link.empty() && !run.underline)
                append(run.text, run.color);
            else
                appendLink(run.text, run.link, run.color, run.underline);
        }
    }

    std::string string() const
    {
        std::string text;
        for (const Run& run : m_runs)
            text += run.text;
        return text;
    }
    // The link of the first run that carries one; empty when none does.
    std::string link() const
    {
        for (const Run& run : m_runs) {
            if (!run.link.empty())
                return run.link;
        }
        return std::string();
    }
    const std::vector<Run>& runs() const { return m_runs; }
    bool operator==(const VHostStyledText& other) const { return m_runs == other.m_runs; }

private:
    std::vector<Run> m_runs;
};
