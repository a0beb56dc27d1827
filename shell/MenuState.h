#pragma once

class CKemvarAgent;

// What the operator can ask for from the menu bar and the tray popup.
enum class MenuCommand
{
    ToggleWindow,
    ToggleStartup,
    ShowHistory,
    Quit,
    OpenSettings,
    FetchPositions,
    TestEcho,
    TestStartService,
    TestCallPatient1,
    TestCallPatient2,
    TestCallPatient3,
};

// Check marks and enabled items, worked out each time a popup opens.
struct CMenuState
{
    bool windowVisible = false;      // "보이기 / 감추기" checked
    bool startupRegistered = false;  // "시작 프로그램 사용" checked
    bool fetchPositions = false;     // "POS 정보 가져오기" enabled
    bool testEcho = false;           // "Test EchoMessage" enabled
    bool testStartService = false;   // "Test StartService" enabled
    bool testCallPatient = false;    // "Test CallPatient - 1/2/3" enabled
};

// A command that fires a task is offered only while that task exists and is
// idle; the test echo only while the broker connection is up.
CMenuState ComputeMenuState(const CKemvarAgent& agent, bool windowVisible, bool startupRegistered);
