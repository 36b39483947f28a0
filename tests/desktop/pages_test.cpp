// What the pages of the desktop shell get: the asset set on app://localhost
// under its policy, the command client and its one command, events, the
// refusal of other origins and new windows, and their storage.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "desktop_support.hpp"

namespace qv::test::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPagesReady =
    "window.__probe && document.readyState === 'complete' && "
    "document.getElementById('frame').contentWindow.__frameProbe";

// The start-up is held, so that both windows keep their pages; "main" is
// hidden meanwhile, which its page does not notice.
class Pages : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {"--hold-startup"}) {
    h = std::make_unique<Harness>(display, root.path(), std::move(args));
    ASSERT_TRUE(h->wait_until("main", kPagesReady)) << h->child().err_text();
    ASSERT_TRUE(h->wait_until("splash", "window.__probe && document.readyState === 'complete'"));
  }
  json ok(const std::string& label, const std::string& body) {
    json r = h->eval(label, body);
    EXPECT_TRUE(r.contains("ok")) << body << " -> " << r.dump();
    return r.value("ok", json());
  }

  VirtualDisplay display;
  TempDir root;
  std::unique_ptr<Harness> h;
};

TEST_F(Pages, TheAssetSetIsServedOnTheOwnOriginUnderThePagePolicy) {
  start();
  EXPECT_EQ(ok("main", "return location.href;"), "app://localhost/screens/login/login.html");
  EXPECT_EQ(ok("splash", "return location.href;"), "app://localhost/screens/splash/splash.html");
  EXPECT_EQ(ok("main", "return document.characterSet;"), "UTF-8");

  // The policy came with the page and holds: no eval, no inline handler, no
  // style attribute beside a nonce, while the nonced style element applies.
  EXPECT_EQ(ok("main", "return window.__probe.evalBlocked;"), true);
  ASSERT_TRUE(h->wait_until("main", "document.getElementById('img').complete"));
  EXPECT_EQ(ok("main", "return typeof window.__inlineHandlerRan;"), "undefined");
  EXPECT_EQ(ok("main", "return getComputedStyle(document.getElementById('styled')).color;"), "rgb(1, 2, 3)");
  EXPECT_NE(ok("main", "return getComputedStyle(document.getElementById('attr')).color;"), "rgb(4, 5, 6)");

  // The answers of the scheme: pages with the policy header, the fallbacks.
  const json page = ok("main", R"(
      const r = await fetch('/screens/login/login');
      return {type: r.headers.get('Content-Type'), csp: r.headers.get('Content-Security-Policy'),
              body: await r.text()};)");
  EXPECT_EQ(page["type"], "text/html; charset=utf-8");
  EXPECT_TRUE(page["body"].get<std::string>().find("<title>login</title>") != std::string::npos);
  const std::string csp = page["csp"].is_string() ? page["csp"].get<std::string>() : "";
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost"), std::string::npos) << csp;

  const json missing = ok("main", R"(
      const r = await fetch('/nao/existe?x=1');
      return {status: r.status, body: await r.text()};)");
  EXPECT_EQ(missing["status"], 200);
  EXPECT_NE(missing["body"].get<std::string>().find("<title>fallback</title>"), std::string::npos);

  const json script = ok("main", R"(
      const r = await fetch('/shared/probe.js');
      return {type: r.headers.get('Content-Type'), csp: r.headers.get('Content-Security-Policy')};)");
  EXPECT_EQ(script, (json{{"type", "text/javascript; charset=utf-8"}, {"csp", nullptr}}));
}

TEST_F(Pages, TheClientReachesTheBackEndOnlyThroughIpcDispatch) {
  start();
  const std::string invoke = "return await window.__QV_SHELL__.invoke";
  for (const char* label : {"main", "splash"})
    EXPECT_EQ(ok(label, invoke + "('ipc_dispatch', {channel: 'get-app-version'});"), "1.0.37") << label;
  EXPECT_EQ(ok("main", invoke + "('ipc_dispatch', {channel: 'get-startup-status'});")["version"], "1.0.37");

  // Rejections are the back end's text itself, as a string.
  const std::string rejection = R"(
      try { await window.__QV_SHELL__.invoke(%CMD%, %ARGS%); return 'resolved'; }
      catch (e) { return {type: typeof e, text: String(e)}; })";
  struct Case {
    const char* cmd;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"'ipc_dispatch'", "{channel: 'abrir-caixa'}", "Autenticação obrigatória."},
      {"'plugin:window|close'", "{label: 'main'}", "Comando desconhecido: plugin:window|close"},
      {"'ipc_dispatch'", "{data: 1}", "Argumentos inválidos para ipc_dispatch."},
      {"'ipc_dispatch'", "'get-app-version'", "Argumentos inválidos para ipc_dispatch."},
  };
  for (const auto& c : cases) {
    std::string body = rejection;
    body.replace(body.find("%CMD%"), 5, c.cmd);
    body.replace(body.find("%ARGS%"), 6, c.args);
    EXPECT_EQ(ok("main", body), (json{{"type", "string"}, {"text", c.text}})) << c.cmd << " " << c.args;
  }
  // Whatever reaches the native handler gets an answer, never a crash.
  const json raw = ok("main", R"(
      const post = (m) => window.webkit.messageHandlers.qvIpc.postMessage(m);
      const call = (data) => '{"cmd":"ipc_dispatch","args":{"channel":"get-app-version","data":' + data + '}}';
      return [await post('{'), await post(42), await post(JSON.stringify({cmd: 'ipc_dispatch'})),
              await post(call('['.repeat(100000) + ']'.repeat(100000))), await post(call('"\\ud800"')),
              await post(call('null'))];)");
  EXPECT_EQ(raw, (json{R"({"err":"Requisição inválida."})", R"({"err":"Requisição inválida."})",
                       R"({"err":"Argumentos inválidos para ipc_dispatch."})", R"({"err":"Requisição inválida."})",
                       R"({"ok":"1.0.37"})", R"({"ok":"1.0.37"})"}));

  // Only the top frame has the client; a frame calls through its parent's.
  const std::string frame = "document.getElementById('frame').contentWindow.__frameProbe";
  EXPECT_EQ(ok("main", "return " + frame + ".shell;"), "undefined");
  EXPECT_EQ(ok("main", "return " + frame + ".version;"), "1.0.37");
}

TEST_F(Pages, ACallThatWaitsForTheStartUpHoldsNeitherTheWindowsNorOtherCalls) {
  start();
  // A database channel waits for the start-up, which the test holds.
  ok("main", R"(
      window.__slow = 'pending';
      window.__QV_SHELL__.invoke('ipc_dispatch', {channel: 'login', data: {}})
        .then(() => { window.__slow = 'resolved'; }, (e) => { window.__slow = e; });
      return true;)");
  EXPECT_EQ(ok("splash", "return await window.__QV_SHELL__.invoke('ipc_dispatch', {channel: 'get-app-version'});"),
            "1.0.37");
  EXPECT_EQ(h->request("state splash")["ok"]["exists"], true);
  // Answered while the held call still waits for the release: it held nothing up.
  EXPECT_EQ(ok("main", "return window.__slow;"), "pending");

  h->request("release");
  ASSERT_TRUE(h->wait_until("main", "window.__slow !== 'pending'"));
  EXPECT_EQ(ok("main", "return window.__slow;"), "Erro ao conectar com o banco Firebird: sem banco");
}

TEST_F(Pages, EventsReachEveryWebViewAndTheFramesListeningThroughThem) {
  start();
  const json payload = {{"n", 1}, {"texto", "ação"}, {"lista", {1, nullptr}}};
  EXPECT_EQ(h->request("emit_all qv-probe " + payload.dump())["ok"], true);
  const json one = json::array({{{"event", "qv-probe"}, {"payload", payload}}});
  const std::string frame_events = "document.getElementById('frame').contentWindow.__frameProbe.events";
  ASSERT_TRUE(h->wait_until("main", "window.__probe.events.length === 1 && " + frame_events + ".length === 1"));
  ASSERT_TRUE(h->wait_until("splash", "window.__probe.events.length === 1"));
  EXPECT_EQ(ok("main", "return window.__probe.events;"), one);
  EXPECT_EQ(ok("main", "return " + frame_events + ";"), one);
  EXPECT_EQ(ok("splash", "return window.__probe.events;"), one);

  // One window only.
  EXPECT_EQ(h->request("emit_to splash qv-probe {\"n\":2}")["ok"], true);
  ASSERT_TRUE(h->wait_until("splash", "window.__probe.events.length === 2"));
  EXPECT_EQ(ok("splash", "return window.__probe.events[1].payload;"), (json{{"n", 2}}));
  EXPECT_EQ(ok("main", "return window.__probe.events.length;"), 1);
  EXPECT_TRUE(h->request("emit_to nenhuma qv-probe {}").contains("err"));
}

TEST_F(Pages, OtherOriginsAndNewWindowsAreRefused) {
  start();
  const char* refused[] = {"https://example.com/", "http://127.0.0.1:9/", "file:///etc/hostname",
                           "data:text/html,<p>x</p>", "app://outro/index.html", "about:config"};
  for (const char* address : refused) {
    ok("main", std::string("window.__marker = 1; location.href = ") + json(address).dump() + "; return true;");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ok("main", "return [location.href, window.__marker];"),
              (json{"app://localhost/screens/login/login.html", 1}))
        << address;
  }
  // No new window, by script or by link.
  EXPECT_EQ(ok("main", "return window.open('/index.html') === null;"), true);
  ok("main", R"(
      const a = document.createElement('a');
      a.href = '/index.html'; a.target = '_blank'; document.body.appendChild(a); a.click();
      return true;)");
  std::this_thread::sleep_for(300ms);
  json windows = json::array();
  const json toplevels = h->request("toplevels")["ok"];
  for (const auto& t : toplevels)
    if (t["type"] == "GtkWindow") windows.push_back(t["role"]);
  EXPECT_EQ(windows, (json{"splash", "main"}));

  // The own origin stays open.
  ok("main", "location.href = '/index.html'; return true;");
  EXPECT_TRUE(h->wait_until("main", "document.title === 'fallback'"));
}

TEST_F(Pages, APageWhoseProcessDiesIsLoadedAgain) {
  start();
  ok("main", "window.__marker = 1; return true;");
  ok("splash", "window.__marker = 1; return true;");
  // The web processes are the harness's children of that name.
  int killed = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != h->child().pid()) continue;
    if (comm.find("WebKitWebProces") == std::string::npos) continue;
    ::kill(std::stoi(pid), SIGKILL);
    ++killed;
  }
  ASSERT_GT(killed, 0);
  for (const char* label : {"main", "splash"})
    EXPECT_TRUE(h->wait_until(label, "window.__probe && window.__marker === undefined")) << label;
  EXPECT_NE(h->child().err_text().find("recarregando"), std::string::npos);
}

TEST_F(Pages, LocalStorageOutlivesTheProcessAndSessionStorageDoesNot) {
  start();
  EXPECT_EQ(ok("main", R"(
      localStorage.setItem('quintavelor.teste', 'guardado');
      sessionStorage.setItem('quintavelor.sessao', 'desta vez');
      return [localStorage.getItem('quintavelor.teste'), sessionStorage.getItem('quintavelor.sessao')];)"),
            (json{"guardado", "desta vez"}));
  h->request("exit 0");
  ASSERT_EQ(h->child().wait_exit(15s), std::optional(0));
  EXPECT_TRUE(fs::exists(root.path() / "data" / "com.quintavelor.app"));

  start();
  EXPECT_EQ(ok("main", "return [localStorage.getItem('quintavelor.teste'), "
                       "sessionStorage.getItem('quintavelor.sessao')];"),
            (json{"guardado", nullptr}));
}


// The bridge prints a reply's HTML through a hidden frame of the page. In
// WebKitGTK the frame's print() opens the print dialog for that frame, and
// what comes out is the frame's document, not the page around it.
TEST(Printing, TheHiddenPrintFramePrintsItsOwnDocument) {
  VirtualDisplay display;
  TempDir root;
  // GTK's file printer only, whatever printers this machine has.
  fs::create_directories(root.path() / "config" / "gtk-3.0");
  std::ofstream(root.path() / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-print-backends=file\n";
  // The real splash page carries the real bridge; English names the dialog.
  Harness h(display, root.path(), {"--real-pages", "--hold-startup"}, {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
  ASSERT_TRUE(h.wait_until("splash", "typeof window.openPrintHtmlWindow === 'function'"));
  // For the record: the real splash page, as the splash timer shows it.
  if (auto splash = display.wait_window(h.child().pid(), "splash", 5s)) {
    // Once its picture is on screen: the dark band at the right.
    const auto painted = std::chrono::steady_clock::now() + 5s;
    while (display.pixel(splash->id, 560, 200) == 0xF0F9F4 && std::chrono::steady_clock::now() < painted)
      std::this_thread::sleep_for(50ms);
    display.screenshot("splash-real-page.png");
  }
  ASSERT_EQ(h.eval("splash", "return window.openPrintHtmlWindow('<!DOCTYPE html><html><head><title>Recibo</title>"
                             "</head><body><h1>RECIBO-DO-QUADRO</h1></body></html>', true);")["ok"],
            true);

  std::optional<WindowInfo> dialog;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!dialog && std::chrono::steady_clock::now() < until) {
    for (::Window w : display.clients())
      if (auto i = display.info(w); i.pid == h.child().pid() && i.title == "Print") dialog = i;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(dialog) << "no print dialog";
  // The only printer of this machine is GTK's "Print to File", which writes
  // output.pdf in the program's folder: pick it and print.
  auto env = program_env(&display, root.path());
  auto key = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c(args, {.env = env});
    return c.wait_exit(10s);
  };
  ASSERT_EQ(key({"windowactivate", "--sync", std::to_string(dialog->id)}), std::optional(0));
  ASSERT_EQ(key({"key", "Down"}), std::optional(0));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(key({"key", "Return"}), std::optional(0));

  const fs::path pdf = root.path() / "cwd" / "output.pdf";
  std::string text;
  const auto printed = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < printed) {
    if (fs::exists(pdf) && fs::file_size(pdf) > 0) {
      Child t({"pdftotext", pdf.string(), "-"}, {.env = env});
      if (t.wait_exit(10s) == std::optional(0)) text = t.out_text();
      if (!text.empty()) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(text.find("RECIBO-DO-QUADRO"), std::string::npos) << text;
  EXPECT_EQ(text.find("Quintavelor"), std::string::npos) << "the splash page itself was printed: " << text;
}

}  // namespace
}  // namespace qv::test::desktop
