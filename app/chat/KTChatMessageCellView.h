#pragma once

#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSView.h"
#include "host/Foundation/VHostDateFormatter.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class NSLayoutConstraint;
class VDate;
class VDictionary;

// A message text with its attribute runs: the text colour over the whole
// text, and over each detected address its link, the link colour and a
// single underline.
struct KTChatAttributedMessage {
    std::string text;
    std::vector<NSTextRun> runs;
};

// One message of the chat window's message table, in one of two layouts:
// the first message of a sender's run, with a sender line above the text,
// or a following message without one. It shows the text with its links, the
// time ("HH:mm", the system's time zone), a spinner while the message is
// being sent and an error icon when it was not sent. The dialog view
// controller makes, reuses and fills it; the cell reads only the message's
// keys and holds no reference to the chat model. A click on a link opens
// web pages (http and https) only. Main thread only.
class KTChatMessageCellView : public NSView, public NSTextViewDelegate {
public:
    // The sending states of the "status" key.
    enum Status : uint32_t { kSent = 0, kDelivered = 1, kRead = 2, kPending = 3, kNotSent = 4 };

    static std::shared_ptr<KTChatMessageCellView> cellForFirstMessage();
    static std::shared_ptr<KTChatMessageCellView> cellForNotFirstMessage();

    // Use the two class methods; the layout is chosen at construction.
    explicit KTChatMessageCellView(bool firstMessage);
    ~KTChatMessageCellView() override;

    // Shows the message; a null message changes nothing.
    void setMessage(const VDictionary* message, bool isOwn);
    KTChatAttributedMessage attributedMessageString(const std::string& text, const NSColor& color) const;
    void setBackgroundColor(const NSColor& color);
    void drawRect(const NSRect& dirtyRect) override;
    void setFrame(const NSRect& frame) override;

    bool isFirstMessageLayout() const { return bool(m_fromTextField); }
    NSTextField* fromTextField() const { return m_fromTextField.get(); }
    NSTextField* dateTextField() const { return m_dateTextField.get(); }
    NSTextView* messageTextView() const { return m_messageTextView.get(); }
    NSImageView* errorIconView() const { return m_errorIconView.get(); }
    NSProgressIndicator* sendingIndicator() const { return m_sendingIndicator.get(); }
    const std::optional<NSColor>& backgroundColor() const { return m_backgroundColor; }

    // NSTextViewDelegate.
    bool textViewClickedOnLink(NSTextView* textView, const std::string& link, uint64_t index) override;

private:
    void setupFirstMessageLayout();
    void setupNotFirstMessageLayout();
    void addFormat(const std::string& format, std::vector<NSView*> views);

    std::shared_ptr<NSTextField> m_fromTextField;
    std::shared_ptr<NSTextField> m_dateTextField;
    std::shared_ptr<NSTextView> m_messageTextView;
    std::shared_ptr<NSImageView> m_errorIconView;
    std::shared_ptr<NSProgressIndicator> m_sendingIndicator;
    std::unique_ptr<VHostDateFormatter> m_dateFormatter;
    std::optional<NSColor> m_backgroundColor;
};

// A hairline across the middle of its bounds, beside a date separator's
// date.
class KTChatMessageDateCellLineView : public NSView {
public:
    using NSView::NSView;
    void drawRect(const NSRect& dirtyRect) override;
};

// A date separator of the message table: the day ("dd MMMM") between two
// equal hairlines. The day is the one of the system's time zone, as are the
// messages' times. Main thread only.
class KTChatMessageDateCellView : public NSView {
public:
    KTChatMessageDateCellView();
    ~KTChatMessageDateCellView() override;

    void setupConstraints();
    void setDate(const VDate* date);
    void setFrame(const NSRect& frame) override;

    NSTextField* textField() const { return m_textField.get(); }
    KTChatMessageDateCellLineView* leftLineView() const { return m_leftLineView.get(); }
    KTChatMessageDateCellLineView* rightLineView() const { return m_rightLineView.get(); }

private:
    std::shared_ptr<NSTextField> m_textField;
    std::shared_ptr<KTChatMessageDateCellLineView> m_leftLineView;
    std::shared_ptr<KTChatMessageDateCellLineView> m_rightLineView;
    std::unique_ptr<VHostDateFormatter> m_dateFormatter;
};

// The lowest row of the message table: "Typing..." slides in from below
// and fades in while a remote participant types, and leaves the same way.
// Main thread only.
class KTChatMessageTypingCellView : public NSView {
public:
    // The typing row's height, which the label starts below its place.
    static constexpr double kRowHeight = 38;

    KTChatMessageTypingCellView();

    void setupConstraints();
    void setTyping(bool typing);
    bool typing() const { return m_typing; }

    NSTextField* textField() const { return m_textField.get(); }
    NSLayoutConstraint* typingLabelCenter() const { return m_typingLabelCenter.get(); }

private:
    std::shared_ptr<NSTextField> m_textField;
    std::shared_ptr<NSLayoutConstraint> m_typingLabelCenter;
    bool m_typing = false;
};
