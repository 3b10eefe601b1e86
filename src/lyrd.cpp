// Process entry: command line, settings, daemonising, service start-up in a
// fixed order, the main loop, and the orderly tear-down that ends in exit or
// in re-executing the daemon to resume a scheduled playlist.
#include <Magick++.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "CrashHandler.h"
#include "Lockstep.h"
#include "MainLoop.h"
#include "Player.h"
#include "Scheduler.h"
#include "backup/BackupApi.h"
#include "backup/Restore.h"
#include "channelinput/RecorderCommands.h"
#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/ChannelTester.h"
#include "channeloutput/Sequence.h"
#include "command.h"
#include "commands/CommandManager.h"
#include "commands/ShowCommands.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "effects/Effects.h"
#include "health/ClockWatch.h"
#include "health/Health.h"
#include "mediaoutput/MediaOutput.h"
#include "mediaoutput/SoloMedia.h"
#include "mqtt/HomeAssistant.h"
#include "mqtt/MosquittoClient.h"
#include "overlays/Glaze.h"
#include "platform/GPIO.h"
#include "platform/Hardware.h"
#include "platform/Logging.h"
#include "platform/PluginManager.h"
#include "platform/Sensors.h"
#include "platform/Version.h"
#include "platform/Warnings.h"
#include "scheduler/BoardZone.h"
#include "settings.h"
#include "webpage/History.h"

int pid = 0;
int sid = 0;

static const char* USAGE_TEXT =
    "Usage: %s [OPTION...]\n\nlyrd is the Tamrin Player daemon.\n\nOptions:\n"
    "  -f, --foreground              - Don't daemonize the application.  In the\n"
    "                                  foreground, all logging will be on the\n"
    "                                  console instead of the log file\n"
    "  -d, --daemonize               - Daemonize even if the config file says not to.\n"
    "  -v, --volume VOLUME           - Set a volume (over-written by config file)\n"
    "  -m, --mode MODE               - Set the mode: \"player\", \"bridge\",\n"
    "                                  \"master\", or \"remote\"\n"
    "  -l, --log-file FILENAME       - Set the log file\n"
    "  -H  --detect-hardware         - Detect Tamrin hardware on SPI port\n"
    "  -C  --configure-hardware      - Configured detected Tamrin hardware on SPI\n"
    "  -h, --help                    - This menu.\n"
    "      --log-level LEVEL         - Set the global log output level (all loggers):\n"
    "                                  \"info\", \"warn\", \"debug\", \"excess\")\n"
    "      --log-level LEVEL:logger  - Set the loger level for one or more loggers.\n"
    "                                  each level should be spereated by semicolon\n"
    "                                  with one or more loggers seperated by comma\n"
    "                                  example: debug:schedule,player;excess:mqtt \n"
    "                                  valid loggers are: \n"
    "                                    ChannelData - channel data itself\n"
    "                                    ChannelOut  - channel output code\n"
    "                                    Command     - command processing\n"
    "                                    Control     - Control socket debugging\n"
    "                                    E131Bridge  - E1.31 bridge\n"
    "                                    Effect      - Effects sequences\n"
    "                                    General     - general messages\n"
    "                                    GPIO        - GPIO Input handling\n"
    "                                    HTTP        - HTTP API requests\n"
    "                                    MediaOut    - Media file handling\n"
    "                                    Playlist    - Playlist handling\n"
    "                                    Plugin      - Plugin handling\n"
    "                                    Schedule    - Playlist scheduling\n"
    "                                    Sequence    - Sequence parsing\n"
    "                                    Setting     - Settings parsing\n"
    "                                    Sync        - Player/Remote Synchronization\n"
    "                                  The default logging is read from settings\n";

void usage(const char* progName) {
    printf(USAGE_TEXT, progName);
}

static void detectHardware(bool configure) {
    PinCapabilities::InitGPIO("LYRD", new BBBPinProvider());
    SetLogFile("", true);
    VB_SETTING.level = LOG_DEBUG;
    exit(DetectTamrinHardware(configure) == 0 ? 0 : 1);
}

// A lost API token locks the page out; someone at the board gets back in
// with --reset-token.  The running daemon is asked first, before this
// process touches any file as a start does (it would take the running
// daemon's saves in progress for leftovers): it clears the token in its
// memory and its settings file at once.  Exits when it answered.
static void resetTokenInRunningDaemon() {
    std::string answer;
    if (!AskRunningDaemon("ResetToken", answer, 3000)) return;
    bool ok = answer.find(",1,Token Reset") != std::string::npos;
    if (ok) {
        printf(
            "The access token is cleared: the board is open to everyone on its network until a new one is "
            "set on its page (Settings).\n");
    } else {
        printf("The running lyrd did not clear the token: %s\n", answer.c_str());
    }
    exit(ok ? 0 : 1);
}

// With no daemon answering, the settings file is rewritten here, whole,
// for the next start.
static void resetTokenInSettingsFile() {
    if (!WriteSettingsFile({{"APIToken", ""}})) {
        fprintf(stderr, "The settings file %s could not be written; the token is unchanged.\n",
                getLyrMediaDir("/settings").c_str());
        exit(1);
    }
    printf(
        "The access token is cleared in %s; lyrd is not running (or did not answer) and starts without "
        "one.\n",
        getLyrMediaDir("/settings").c_str());
    exit(0);
}

static void parseMode(const char* text) {
    if (strcmp(text, "player") == 0) {
        settings.lyrMode = PLAYER_MODE;
    } else if (strcmp(text, "master") == 0) {
        settings.lyrMode = PLAYER_MODE;
        SetSetting("LockstepEnabled", "1");
    } else if (strcmp(text, "remote") == 0) {
        settings.lyrMode = REMOTE_MODE;
    } else {
        fprintf(stderr, "Error parsing mode\n");
        exit(1);
    }
}

int parseArguments(int argc, char** argv) {
    static struct option longOptions[] = {{"displayvers", no_argument, nullptr, 'V'},
                                          {"foreground", no_argument, nullptr, 'f'},
                                          {"daemonize", no_argument, nullptr, 'd'},
                                          {"restarted", no_argument, nullptr, 'r'},
                                          {"volume", required_argument, nullptr, 'v'},
                                          {"mode", required_argument, nullptr, 'm'},
                                          {"log-file", required_argument, nullptr, 'l'},
                                          {"playlist", required_argument, nullptr, 'p'},
                                          {"position", required_argument, nullptr, 'P'},
                                          {"detect-hardware", no_argument, nullptr, 'H'},
                                          {"configure-hardware", no_argument, nullptr, 'C'},
                                          {"detect-piface", no_argument, nullptr, 4},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"log-level", required_argument, nullptr, 2},
                                          // Not in the usage text, which tools read as it is: the
                                          // README documents it for someone at the board.
                                          {"reset-token", no_argument, nullptr, 3},
                                          {nullptr, 0, nullptr, 0}};

    SetSetting("logFile", getLyrMediaDir("/logs/lyrd.log"));
    int c;
    while ((c = getopt_long(argc, argv, "Vfdrv:m:l:p:P:HCh", longOptions, nullptr)) != -1) {
        switch (c) {
            case 'V':
                printVersionInfo();
                exit(0);
            case 'f':
                SetSetting("daemonize", "0");
                break;
            case 'd':
                SetSetting("daemonize", "1");
                break;
            case 'r':
                SetSetting("restarted", "1");
                break;
            case 'v':
                setVolume(static_cast<int>(strtol(optarg, nullptr, 10)));
                break;
            case 'm':
                parseMode(optarg);
                break;
            case 'l':
                SetSetting("logFile", optarg);
                break;
            case 'p':
                SetSetting("resumePlaylist", optarg);
                break;
            case 'P':
                SetSetting("resumePosition", static_cast<int>(strtol(optarg, nullptr, 10)));
                break;
            case 'H':
                detectHardware(false);
                break;
            case 'C':
                detectHardware(true);
                break;
            case 'h':
                usage(argv[0]);
                exit(0);
            case 3:
                resetTokenInSettingsFile();
                break;
            case 2:
                if (SetLogLevelComplex(optarg)) {
                    printf("%s\n", LyrLogger::GetLogLevelString().c_str());
                    LogInfo(VB_SETTING, "Log Level set to %d (%s)\n", LyrLogger::MinimumLogLevel(), optarg);
                }
                break;
            default:
                usage(argv[0]);
                exit(1);
        }
    }
    SetLogFile(getSetting("logFile"), getSettingInt("daemonize") == 0);
    // The card must not fill up with the log: rotated by size.
    SetLogRotation(uint64_t(std::max(0, getSettingInt("LogMaxSizeMB", 10))) << 20,
                   getSettingInt("LogKeepFiles", 3));
    return 0;
}

// A process started with fd 0, 1 or 2 closed (by a supervisor, or a shell's
// "<&-") would hand that number to its first file or socket; standard error
// written anywhere would then land in it.
static void fillStandardFds() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

void CreateDaemon() {
    if ((pid = fork()) < 0) exit(1);
    if (pid != 0) exit(0);
    // Logs, settings and crash archives are the owner's and its group's:
    // nothing the daemon creates is readable by every local account.
    umask(027);
    if ((sid = setsid()) < 0) exit(1);
    if ((pid = fork()) < 0) exit(1);
    if (pid != 0) exit(0);
    // /dev/null stays behind fds 0-2: a closed one would be handed to the
    // next socket opened (the broker's), and any stray write to standard
    // error, ours or a library's, would go into that connection.
    int null = open("/dev/null", O_RDWR);
    if (null < 0) exit(1);
    for (int fd = 0; fd <= 2; fd++)
        if (dup2(null, fd) < 0) exit(1);
    if (null > 2) close(null);
}

bool setupExceptionHandlers() {
    static bool saved = false;
    static struct sigaction oldActions[4];
    static const int fatal[4] = {SIGFPE, SIGILL, SIGBUS, SIGSEGV};
    if (!saved) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = handleCrash;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        bool ok = true;
        for (int i = 0; i < 4; i++) ok &= sigaction(fatal[i], &sa, &oldActions[i]) == 0;
        ok &= sigaction(SIGQUIT, &sa, nullptr) == 0;
        ok &= sigaction(SIGUSR1, &sa, nullptr) == 0;
        struct sigaction child;
        memset(&child, 0, sizeof(child));
        child.sa_handler = SIG_DFL;
        sigemptyset(&child.sa_mask);
        child.sa_flags = SA_NOCLDWAIT;
        ok &= sigaction(SIGCHLD, &child, nullptr) == 0;
        saved = true;
        if (!ok) {
            LogWarn(VB_GENERAL, "Failed to install our signal handler.\n");
            return false;
        }
        return true;
    }
    bool ok = true;
    for (int i = 0; i < 4; i++) ok &= sigaction(fatal[i], &oldActions[i], nullptr) == 0;
    saved = false;
    if (!ok) {
        LogWarn(VB_GENERAL, "Failed to install default signal handlers.\n");
        return false;
    }
    return true;
}

void WriteRuntimeInfoFile(Json::Value systems) {
    std::string path = getLyrMediaDir("/lyr-info.json");
    const Json::Value& list = systems["systems"];
    if (!list.isArray() || list.empty()) {
        if (FileExists(path) && unlink(path.c_str()) != 0) {
            LogWarn(VB_GENERAL, "Failed to remove file: %s\n", path.c_str());
        }
        LogInfo(VB_GENERAL, "Not creating %s as no IP addresses found\n", path.c_str());
        return;
    }
    Json::Value info = list[0];
    info.removeMember("address");
    std::string addresses;
    for (const auto& sys : list) {
        if (!addresses.empty()) addresses += ",";
        addresses += sys["address"].asString();
    }
    info["addresses"] = addresses;
    SaveJsonToFile(info, path, "\t");
}

// Users expect a fresh media directory to be laid out for them.
static void createMediaFolders() {
    static const char* folders[] = {"",      "/playlists", "/sequences", "/music",  "/videos", "/config",
                                    "/logs", "/tmp",       "/scripts",   "/images", "/effects"};
    for (const char* f : folders) {
        std::string dir = getLyrMediaDir(f);
        if (!DirectoryExists(dir) && mkdir(dir.c_str(), 0775) != 0) {
            fprintf(stderr, "Unable to create %s: %s\n", dir.c_str(), strerror(errno));
        }
    }
}

// Saves write a temporary file beside their target and rename it into
// place; a crash or power cut in between leaves the temporary file behind.
// Nothing saves yet, so every one found is an orphan.
static void removeStaleSaves() {
    static const char* folders[] = {"",         "/config", "/config/.lastgood", "/playlists", "/scripts",
                                    "/backups", "/tmp"};
    for (const char* f : folders) RemoveStaleTempFiles(getLyrMediaDir(f));
    History::SweepInterruptedSaves(getLyrMediaDir());
}

static void loadSensorFile(const std::string& path) {
    Json::Value root;
    LastGoodConfig::LoadJson(path, root, LastGoodConfig::MustBeObject);
    if (root.isObject() && root.isMember("sensors")) {
        Sensors::INSTANCE.addSensors(root["sensors"]);
    }
}

// Home Assistant discovery, while MQTT is configured.
static std::unique_ptr<HomeAssistant> homeAssistant;

// What Home Assistant shows and drives, from the parts that own it, typed.
static HomeAssistant::Board HomeAssistantBoard() {
    HomeAssistant::Board b;
    b.read = [] {
        HomeAssistant::Readings r;
        Player::NowPlaying now = Player::INSTANCE.GetNowPlaying();
        r.playerState = now.state;
        r.playlist = now.playlist;
        r.entry = getLyrmode() == REMOTE_MODE ? EntryStatus::OfRemote() : now.entry;
        r.volume = getVolume();
        if (scheduler) {
            r.nextPlaylist = scheduler->GetNextPlaylistName();
            r.nextStart = scheduler->GetNextPlaylistStartStr();
            r.schedulerOn = !scheduler->IsDisabled();
        }
        r.health = Health::Now().reason;
        ClockWatch::State clock = ClockWatch::Daemon().Get();
        r.clockTrusted = clock.trusted();
        r.clockSource = clock.source;
        r.clockSourceText = ClockWatch::SourceText(clock.source);
        r.clockReason = clock.reason;
        for (const auto& w : WarningHolder::GetWarnings()) r.warnings.push_back(w);
        return r;
    };
    b.setSchedulerOn = [](bool on) {
        if (scheduler) scheduler->SetDisabled(!on);
    };
    return b;
}

static void startServices() {
    PinCapabilities::InitGPIO("LYRD", new BBBPinProvider());
    srand(static_cast<unsigned>(time(nullptr)));
    CommandManager::INSTANCE.Init();

    std::string mqttHost = getSetting("MQTTHost");
    if (!mqttHost.empty()) {
        LogInfo(VB_GENERAL, "Creating MQTT\n");
        mqtt = new MosquittoClient(mqttHost, getSettingInt("MQTTPort"), getSetting("MQTTPrefix"));
        if (!mqtt->Init(getSetting("MQTTUsername"), getSetting("MQTTPassword"), getSetting("MQTTCaFile"))) {
            LogWarn(VB_GENERAL,
                    "MQTT Init failed. Starting without MQTT. -- Maybe MQTT host doesn't resolve\n");
        }
    }
    WarningHolder::StartNotifyThread();

    // Before the schedule is first acted on: is the clock to be trusted?
    ClockWatch::Daemon().Check();
    LogInfo(VB_GENERAL, "Creating Scheduler, Playlist, and Sequence\n");
    scheduler = new Scheduler();
    scheduler->SetStartGate([] { return ClockWatch::Daemon().HoldReason(); });
    sequence = new Sequence();
    LogInfo(VB_GENERAL, "Creation of Scheduler, Playlist, and Sequence Complete\n");

    if (!lockstep->Init()) exit(1);

    Sensors::INSTANCE.Init();
    loadSensorFile(getLyrMediaDir("/tmp/cape-sensors.json"));
    loadSensorFile(getLyrMediaDir("/config") + "/sensors.json");

    Player::INSTANCE.Init();

    PluginManager::INSTANCE.init();
    InitMediaOutput();
    GlazeManager::INSTANCE.Initialize();
    InitializeChannelOutputs();
    PluginManager::INSTANCE.loadUserPlugins();

    if (getSettingInt("restarted") == 0) sequence->SendBlankingData();

    InitEffects();
    RegisterShowCommands();
    BackupApi::RegisterCommand(getLyrMediaDir());
    ChannelTester::INSTANCE.RegisterCommands();
    InitRecorder();

    WriteRuntimeInfoFile(lockstep->GetSystems(true, false));
    if (mqtt) {
        homeAssistant.reset(new HomeAssistant(*mqtt, HomeAssistantBoard()));
        homeAssistant->Start(getSettingInt("HomeAssistantDiscovery", 1) != 0,
                             getSetting("HomeAssistantPrefix"));
    }
    CommandManager::INSTANCE.TriggerPreset("LYRD_STARTED");
}

static std::string stopServices() {
    CommandManager::INSTANCE.TriggerPreset("LYRD_STOPPED");
    homeAssistant.reset();
    if (mqtt) mqtt->PrepareForShutdown();
    StopSoloMedia();
    CleanupMediaOutput();
    CloseEffects();
    CloseChannelOutputs();
    CommandManager::INSTANCE.Cleanup();
    CloseRecorder();
    lockstep->ShutdownSync();
    PluginManager::INSTANCE.Cleanup();
    GPIOManager::INSTANCE.Cleanup();
    delete scheduler;
    scheduler = nullptr;
    delete sequence;
    sequence = nullptr;
    runMainLYRDLoop = -1;
    Sensors::INSTANCE.Close();
    WarningHolder::StopNotifyThread();
    delete mqtt;
    mqtt = nullptr;
    MagickLib::DestroyMagick();
    curl_global_cleanup();
    std::string levels = LyrLogger::GetLogLevelString();
    CloseCommand();
    CloseOpenFiles();
    return levels;
}

static void restartDaemon(const std::string& levels) {
    LogInfo(VB_GENERAL, "Performing Restart.\n");
    unlink(getLyrMediaDir("/lyr-info.json").c_str());
    std::string exe = getLyrDDir("/src/lyrd");
    std::string mode = getSettingInt("daemonize") ? "-d" : "-f";
    std::vector<std::string> args = {exe, mode, "--log-level", levels, "-r"};
    if (Player::INSTANCE.GetStatus() == 1 && Player::INSTANCE.WasScheduled()) {
        args.push_back("-p");
        args.push_back(Player::INSTANCE.GetPlaylistName());
        args.push_back("-P");
        args.push_back(std::to_string(Player::INSTANCE.GetPosition() - 1));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
}

int main(int argc, char** argv) {
    fillStandardFds();
    // Large blocks (request bodies, uploads' buffers, documents) come from
    // and go back to the kernel on their own.  Left to itself the allocator
    // raises this threshold after the first large free and keeps later
    // large blocks in its heaps for good: a burst of big requests would then
    // hold the board's memory until the daemon restarts.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    setupExceptionHandlers();
    LyrLogger::INSTANCE.Init();
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--reset-token") == 0) resetTokenInRunningDaemon();
    // Under the service manager the journal is standard output: every line,
    // from the first, carries its priority.
    SetLogToJournal(StdOutIsJournal());
    // A restore a power cut interrupted is completed before anything reads
    // the files it replaces.
    Restore::FinishInterrupted(getLyrMediaDir());
    LoadSettings(argv[0]);
    // The board's zone is in the environment before any thread starts.
    InstallBoardZone();
    createMediaFolders();
    removeStaleSaves();
    curl_global_init(CURL_GLOBAL_ALL);
    Magick::InitializeMagick(nullptr);
    parseArguments(argc, argv);

    std::string marker = getLyrMediaDir("/tmp/lyrd_restarted");
    if (FileExists(marker)) {
        unlink(marker.c_str());
        SetSetting("restarted", "1");
    }
    if (loggingToFile()) logVersionInfo();
    if (getSettingInt("daemonize")) CreateDaemon();

    startServices();
    MainLoop();
    std::string levels = stopServices();

    if (!restartLYRD) return 0;
    restartDaemon(levels);
    return 0;
}
