#pragma once

#include "app/copy/AppLanguage.h"
#include "app/views/continuity/AccountContinuityModel.h"
#include "platform/bundle/Bundle.h"
#include "platform/testing/MemoryDefaults.h"
#include "tests/app/views/continuity/FakeContinuityBackend.h"
#include "tests/testsupport/ScreenModelTest.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <filesystem>

namespace korvel::testing {

// A screen model over the fake backend, with virtual time, English texts and an empty clipboard.
class ContinuityTest : public ScreenModelTest {
protected:
    void SetUp() override
    {
        ScreenModelTest::SetUp();
        QGuiApplication::clipboard()->clear();
        backend = std::make_shared<FakeContinuityBackend>();
    }
    void TearDown() override
    {
        // A copy's expiry sleeps in virtual time and holds the model: let it run out so nothing stays waiting.
        clocks().advance(std::chrono::duration_cast<Duration>(AccountContinuityModel::copyLifetime));
        drainEventLoop();
        QGuiApplication::clipboard()->clear();
        ScreenModelTest::TearDown();
    }

    // Made after the test has set the backend's starting values.
    AccountContinuityModel& makeModel()
    {
        model = AccountContinuityModel::make(backend);
        QObject::connect(backend.get(), &AccountContinuityBackend::changed, model.get(),
                         [m = model.get()] { m->backendChanged(); });
        return *model;
    }

    static std::string clipboardText() { return QGuiApplication::clipboard()->text().toStdString(); }
    static void setClipboardText(const std::string& text)
    {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    }

    std::shared_ptr<FakeContinuityBackend> backend;
    std::shared_ptr<AccountContinuityModel> model;
};

inline const AccountRecoveryKit sampleKit{"KV-ACCOUNT-0001", "ABCD-EFGH-IJKL-MNOP-QRST"};

} // namespace korvel::testing
