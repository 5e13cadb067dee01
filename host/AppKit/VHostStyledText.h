#pragma once

#include "host/AppKit/NSColor.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Text of a field as runs of UTF-8, each with its own colour or the field's
// text colour: the attributed strings of the widget tree, as far as the
// product styles text. Any thread.
class VHostStyledText {
public:
    struct Run {
        std::string text;
        std::optional<NSColor> color;
        bool operator==(const Run& other) const { return text == other.text && color == other.color; }
    };

    VHostStyledText() = default;
    explicit VHostStyledText(std::string text)
    {
        if (!text.empty())
            m_runs.push_back({ std::move(text), std::nullopt });
    }

    void append(const std::string& text, std::optional<NSColor> color = std::nullopt)
    {
        if (text.empty())
            return;
        if (!m_runs.empty() && m_runs.back().color == color)
            m_runs.back().text += text;
        else
            m_runs.push_back({ text, std::move(color) });
    }
    void append(const VHostStyledText& other)
    {
        for (const Run& run : other.m_runs)
            append(run.text, run.color);
    }

    std::string string() const
    {
        std::string text;
        for (const Run& run : m_runs)
            text += run.text;
        return text;
    }
    const std::vector<Run>& runs() const { return m_runs; }
    bool operator==(const VHostStyledText& other) const { return m_runs == other.m_runs; }

private:
    std::vector<Run> m_runs;
};
