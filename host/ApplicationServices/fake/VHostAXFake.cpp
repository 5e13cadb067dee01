/*
 * Answers from a flag and counts the questions under one mutex. The caller and the back-end share
 * the installed object, so its counts can still be read after uninstall.
 */
#include "host/ApplicationServices/fake/VHostAXFake.h"

std::shared_ptr<VHostAXFake> VHostAXFake::install()
{
    auto fake = std::make_shared<VHostAXFake>();
    VHostAXBackend::setForTesting(fake);
    return fake;
}

void VHostAXFake::uninstall()
{
    VHostAXBackend::setForTesting(nullptr);
}

void VHostAXFake::setTrusted(bool trusted)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_trusted = trusted;
}

int VHostAXFake::checkCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_checks;
}

int VHostAXFake::promptCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_prompts;
}

bool VHostAXFake::isProcessTrusted(bool prompt)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_checks;
    // A prompt request while trusted counts as a check only.
    if (prompt && !m_trusted)
        ++m_prompts;
    return m_trusted;
}
