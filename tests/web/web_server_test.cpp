// The web app over HTTP on 127.0.0.1: the guard's every refusal (wrong Host,
// no session, a cross-site or token-less write, a malformed target, an
// unknown id), the token traded for a cookie, the headers every answer
// carries, the server's bounds (size, header fields, a slow client,
// connections), stopping with a request in flight, and the board's JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/store.hpp"
#include "service/web/guard.hpp"
#include "service/web/routes.hpp"
#include "service/web/server.hpp"
#include "service/work/team_actions.hpp"
#include "tests/support/eventually.hpp"
#include "tests/web/http_client.hpp"

namespace harbrook::web {
namespace {

using nlohmann::json;
using testing_support::Connection;
using testing_support::exchange;
using testing_support::Reply;

// A server on a free port of 127.0.0.1 running on its own threads for the
// life of the object, answering with `handler`.
class RunningServer {
  public:
    // Binds the port but answers nothing until start(). The caller can thus read port() and build
    // what the handler needs first. A failure to listen is thrown, since a constructor cannot
    // return it.
    RunningServer(ServerOptions options, Handler handler) : handler_(std::move(handler)) {
        // Passes the member and not the parameter: the server goes on using the handler after the
        // constructor has ended.
        auto server = Server::listen(options, handler_);
        if (!server)
            throw std::runtime_error(server.error().message);
        server_ = std::move(*server);
    }
    // Destroying a thread that is still joinable would end the program, so the destructor stops
    // and joins.
    ~RunningServer() { stop(); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // To be called once: assigning over a thread that is still running would end the program.
    void start() {
        runner_ = std::thread([this] { server_->run(); });
    }
    // Returns when run() has ended, requests in flight included. A second call, as from the
    // destructor after an explicit stop, finds the thread already joined and skips the join. It
    // must not be called from the handler, which the join would wait for.
    void stop() {
        server_->stop();
        if (runner_.joinable())
            runner_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  private:
    // Declared first and so destroyed last, after the server that refers to it.
    Handler handler_;  // borrowed by the server
    std::unique_ptr<Server> server_;
    std::thread runner_;
};

// The order name is built from row.card_id because id has already been moved from. Card "C-1" gets
// the order "#C-1"; the recipient is "Ada" and the product "Lamp" for every card, which the search
// tests count on.
db::sqlite::CardRow card(std::string id, std::string status, std::string date) {
    db::sqlite::CardRow row;
    row.card_id = std::move(id);
    row.shopify_order_name = "#" + row.card_id;
    row.recipient_name = "Ada";
    row.shipment_status = std::move(status);
    row.shipment_status_date = std::move(date);
    row.product_names = {"Lamp"};
    return row;
}

// Runs a whole Site behind a real socket, on a store with three cards and two units. The helpers
// write requests as raw HTTP text, and ask() opens a new connection for each, so a test can send
// what an ordinary client would refuse to write.
class WebServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two Preparing cards, C-2 a day newer than C-1, let the tests see order and paging within
        // a group. C-3 is Delivered and is the one card with an issue number.
        for (const auto& row :
             {card("C-1", "Preparing", "2026-01-01"), card("C-2", "Preparing", "2026-01-02"),
              card("C-3", "Delivered", "2026-01-03")})
            ASSERT_TRUE(store_.upsert_card(row));
        ASSERT_TRUE(store_.set_card_issue_number("C-3", 7));
        ASSERT_TRUE(store_.upsert_product(db::sqlite::ProductRow{"lamp", "Lamp", {}, {}, {}}));
        for (const char* serial : {"L-1", "L-2"})
            ASSERT_TRUE(store_.upsert_unit(
                db::sqlite::SerialUnitRow{serial, "lamp", "Available", {}, {}, {}}));
        // The server comes before the site because the guard needs the port, which is known only
        // after binding. The handler reads site_ when it is called, and site_ is still empty here;
        // it must be filled before start().
        server_.emplace(options(),
                        [this](const Request& request) { return site_->handle(request); });
        // The port is part of the host the guard compares, so a Host header without it would not
        // match.
        host_ = fmt::format("127.0.0.1:{}", server_->port());
        auto made = make_secrets();
        ASSERT_TRUE(made);
        secrets_ = *made;
        site_.emplace(store_,
                      Guard(GuardConfig{{host_}, cookie_name_for(server_->port()), secrets_}),
                      SiteOptions{"owner/repo", 50, "ana"});
        server_->start();
    }

    // SetUp() runs after construction, so an override in a derived fixture takes effect there.
    virtual ServerOptions options() const { return ServerOptions{}; }

    // A request from the page itself: the served Host and the session cookie.
    std::string page_request(std::string_view method, std::string_view target,
                             std::string_view extra = "") const {
        // Each field in `extra` must bring its own line end, since it is placed right before
        // Connection. "Connection: close" is needed because the client reads until the server
        // closes.
        return fmt::format(
            "{} {} HTTP/1.1\r\nHost: {}\r\nCookie: {}={}\r\n{}Connection: "
            "close\r\nContent-Length: 0\r\n\r\n",
            method, target, host_, cookie_name_for(server_->port()), secrets_.session, extra);
    }
    // A write from the page: its Origin and CSRF token, a JSON body.
    Reply post(std::string_view target, std::string_view body) const {
        // Content-Length counts the bytes of the body, so a body with broken UTF-8 is sent whole
        // as well.
        return ask(
            fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nCookie: {}={}\r\nOrigin: http://{}\r\n"
                        "X-CSRF-Token: {}\r\nContent-Type: application/json\r\nConnection: "
                        "close\r\nContent-Length: {}\r\n\r\n{}",
                        target, host_, cookie_name_for(server_->port()), secrets_.session, host_,
                        secrets_.csrf, body.size(), body));
    }
    // For writes that should succeed. A failed status is reported together with the body, and the
    // test goes on to parse the answer.
    json post_json(std::string_view target, const json& body) const {
        const Reply reply = post(target, body.dump());
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::parse(reply.body);
    }
    Reply ask(std::string_view request) const { return exchange(server_->port(), request); }
    json ask_json(std::string_view target) const {
        const Reply reply = ask(page_request("GET", target));
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::parse(reply.body);
    }

    db::sqlite::SqliteStore store_ = *db::sqlite::open_app_in_memory();
    std::optional<Site> site_;
    // Declared after the store and the site and so destroyed before them: its thread is joined
    // while the site its handler uses still exists.
    std::optional<RunningServer> server_;
    std::string host_;
    Secrets secrets_;
};

// The test also fills in {port}, {name} (the cookie's name) and {session_secret}. A request must
// have its blank line, where a further header is inserted.
struct RefusalCase {
    std::string name;
    // {host} {cookie} {csrf} {origin} are filled in by the test.
    std::string request;
    int status;
};

// Most cases take a request the guard would accept and spoil one thing, so the status points to
// that thing: 403 for a wrong host or a write not shown to come from the page, 401 for a missing
// or wrong session. The others get past the guard and fail on the method, path or parameters.
TEST_F(WebServerTest, RefusesEveryCallerTheGuardDoesNotKnow) {
    const std::string session =
        fmt::format("{}={}", cookie_name_for(server_->port()), secrets_.session);
    // Values lie close to the bounds where there are any: group 7 follows the last index 6, and
    // limits 0 and 201 are both refused. In "TwoHosts" the right Host comes first and does not
    // help. "WriteWithWrongCsrf" sends the session secret, a genuine secret in the wrong place.
    // %2e, %2f and %5c are the escapes of dot, slash and backslash; %c0%af is an overlong form
    // that UTF-8 forbids.
    const std::vector<RefusalCase> cases = {
        {"WrongHost", "GET / HTTP/1.1\r\nHost: evil.example:{port}\r\nCookie: {cookie}\r\n\r\n",
         403},
        {"NoHost", "GET / HTTP/1.1\r\nCookie: {cookie}\r\n\r\n", 403},
        {"TwoHosts",
         "GET / HTTP/1.1\r\nHost: {host}\r\nHost: evil.example\r\nCookie: {cookie}\r\n\r\n", 403},
        {"NoCookiePage", "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n", 401},
        {"NoCookieApi", "GET /api/board HTTP/1.1\r\nHost: {host}\r\n\r\n", 401},
        {"NoCookieAsset", "GET /assets/board.js HTTP/1.1\r\nHost: {host}\r\n\r\n", 401},
        {"WrongCookie", "GET /api/board HTTP/1.1\r\nHost: {host}\r\nCookie: {name}=0000\r\n\r\n",
         401},
        {"WrongToken", "GET /?token=0123 HTTP/1.1\r\nHost: {host}\r\n\r\n", 401},
        {"CrossOriginWrite",
         "POST /api/cards/C-1 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\nOrigin: "
         "http://evil.example\r\nX-CSRF-Token: {csrf}\r\nContent-Length: 0\r\n\r\n",
         403},
        {"WriteWithoutOrigin",
         "POST /api/cards/C-1 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\nX-CSRF-Token: "
         "{csrf}\r\nContent-Length: 0\r\n\r\n",
         403},
        {"WriteWithoutCsrf",
         "POST /api/cards/C-1 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\nOrigin: "
         "http://{host}\r\nContent-Length: 0\r\n\r\n",
         403},
        {"WriteWithWrongCsrf",
         "DELETE /api/cards/C-1 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\nOrigin: "
         "http://{host}\r\nX-CSRF-Token: {session_secret}\r\nContent-Length: 0\r\n\r\n",
         403},
        {"UnknownMethod", "BREW / HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 405},
        {"TraversalDots",
         "GET /assets/../../etc/passwd HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 404},
        {"TraversalEscaped",
         "GET /assets/%2e%2e%2f%2e%2e%2fetc%2fpasswd HTTP/1.1\r\nHost: {host}\r\nCookie: "
         "{cookie}\r\n\r\n",
         404},
        {"TraversalBackslash",
         "GET /assets/..%5cindex.html HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 404},
        {"BadUtf8Escaped",
         "GET /api/cards/%ff%fe HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 400},
        {"BadUtf8Raw",
         "GET /api/cards/\xc3\x28 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 400},
        {"BadUtf8Query",
         "GET /api/board?group=%c0%af HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 400},
        {"BadEscape", "GET /api/cards/%zz HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n",
         400},
        {"EscapedNul", "GET /api/cards/C%00 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n",
         400},
        {"UnknownCard", "GET /api/cards/C-404 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n",
         404},
        {"UnknownRoute", "GET /api/nothing HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n",
         404},
        {"GroupOutOfRange",
         "GET /api/board?group=7 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 400},
        {"HalfACursor",
         "GET /api/board?group=0&after_id=C-1 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n",
         400},
        {"MalformedRequestLine", "GET\r\n\r\n", 400},
        {"UnknownRecipient",
         "GET /api/recipients/nobody HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 404},
        {"UnknownProduct",
         "GET /api/products/desk HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 404},
        {"RecipientsLimitZero",
         "GET /api/recipients?limit=0 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 400},
        {"RecipientsLimitTooLarge",
         "GET /api/recipients?limit=201 HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n", 400},
        {"RecipientsLimitNotANumber",
         "GET /api/recipients?q=a&limit=ten HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n",
         400},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::string request = test.request;
        // Replaces each occurrence, as a request may name {host} in both Host and Origin. The
        // search starts from the beginning every time, so a value must not contain its own key or
        // the loop would not end.
        auto fill = [&](std::string_view key, const std::string& value) {
            for (auto at = request.find(key); at != std::string::npos; at = request.find(key))
                request.replace(at, key.size(), value);
        };
        fill("{host}", host_);
        // "WrongHost" uses the true port, so only the name is wrong.
        fill("{port}", std::to_string(server_->port()));
        fill("{cookie}", session);
        fill("{name}", cookie_name_for(server_->port()));
        fill("{csrf}", secrets_.csrf);
        fill("{session_secret}", secrets_.session);
        // The header goes in front of the first blank line, so it becomes the last one:
        // "GET\r\n\r\n" turns into "GET\r\nConnection: close\r\n\r\n". Without it the server could
        // keep the connection open and the client would go on waiting.
        request.insert(request.find("\r\n\r\n"), "\r\nConnection: close");
        const Reply reply = ask(request);
        EXPECT_EQ(reply.status, test.status) << reply.body;
        EXPECT_EQ(reply.header("access-control-allow-origin"), "");
        // An error text that quotes the request could give a secret back. "WriteWithWrongCsrf",
        // for one, sends the session secret in a header.
        for (const std::string* secret : {&secrets_.session, &secrets_.csrf, &secrets_.url_token})
            EXPECT_EQ(reply.body.find(*secret), std::string::npos);
    }
}

// Follows a first visit: the token in the address is answered by a redirect that sets the cookie,
// and from then on the cookie alone opens the page.
TEST_F(WebServerTest, TheFirstVisitTradesTheTokenForAStrictCookieAndDropsItFromTheAddress) {
    // Sent without a cookie, and with a second parameter to show that only the token is taken out
    // of the address.
    const Reply trade = ask(
        fmt::format("GET /?token={}&view=board HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                    secrets_.url_token, host_));
    EXPECT_EQ(trade.status, 303);
    EXPECT_EQ(trade.header("location"), "/?view=board");
    // Compares the whole header, so a lost attribute fails the test. HttpOnly hides the cookie
    // from scripts, and SameSite=Strict keeps the browser from sending it with requests that other
    // sites start.
    EXPECT_EQ(trade.header("set-cookie"),
              fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/",
                          cookie_name_for(server_->port()), secrets_.session));
    EXPECT_EQ(trade.body.find(secrets_.url_token), std::string::npos);

    const Reply page = ask(page_request("GET", "/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("/assets/board.js"), std::string::npos);
    // No inline script: the policy would refuse it.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    // The policy forbids framing the page and allows scripts only from the server itself, which is
    // why the page must load its script from /assets.
    EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_NE(page.header("content-security-policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");

    // HEAD must answer with the headers of a GET, a real length included, but send no body.
    const Reply head = ask(page_request("HEAD", "/assets/app.css"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/css; charset=utf-8");
    EXPECT_GT(std::stoi(head.header("content-length")), 0);
    EXPECT_EQ(head.body, "");
}

// The counterpart of the refusals: the page learns its CSRF token from /api/session, and a write
// that carries it goes through. L-1 is free and C-1 exists, so the action itself has no reason to
// refuse.
TEST_F(WebServerTest, ASameOriginWriteWithItsCsrfTokenPassesTheGuard) {
    const json session = ask_json("/api/session");
    EXPECT_EQ(session["csrf"], secrets_.csrf);
    const Reply reply = post("/api/cards/C-1/units", R"({"serial":"L-1"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
}

struct WriteRefusal {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string error;  // a part of the answer's "error"
};

// Every refusal leaves the records as they were: the page polling
// /api/changes sees no change.
TEST_F(WebServerTest, WritesRefuseWithTheActionsStatusAndMessage) {
    // Gives L-2 to C-2 so that the "UnitHeld" case has a unit held by another card. It must come
    // before the stamp is read, because it changes the records.
    ASSERT_EQ(post("/api/cards/C-2/units", R"({"serial":"L-2"})").status, 200);
    const json before = ask_json("/api/changes");
    // The status tells the kinds of refusal apart: 400 for a body that is not a JSON object, 422
    // for a field that is missing or not acceptable, 404 for something unknown, 409 for a clash
    // with what is stored. In "SerialTaken" L-9 is new and L-1 exists; the whole post is refused,
    // and the unchanged stamp shows that L-9 was not added either.
    const std::vector<WriteRefusal> cases = {
        {"NotJson", "/api/cards/C-1/notes", "content=hi", 400, "JSON object"},
        {"NotAnObject", "/api/cards/C-1/notes", R"(["hi"])", 400, "JSON object"},
        {"BadUtf8", "/api/cards/C-1/notes", "{\"content\":\"\xc3\x28\"}", 400, "JSON object"},
        {"FieldMissing", "/api/cards/C-1/units", "{}", 422, "serial is required"},
        {"FieldNotText", "/api/cards/C-1/units", R"({"serial":42})", 422, "serial must be text"},
        {"VersionNotNumber", "/api/cards/C-1/recipient", R"({"recipient":null,"version":"1"})", 422,
         "version must be a whole number"},
        {"UnknownCard", "/api/cards/C-404/units", R"({"serial":"L-1"})", 404, "C-404"},
        {"UnknownCardNote", "/api/cards/C-404/notes", R"({"content":"hi"})", 404, "C-404"},
        {"UnknownUnit", "/api/units/unassign", R"({"serial":"X-9"})", 404, "X-9"},
        {"UnknownProduct", "/api/products/desk/units", R"({"serials":"D-1"})", 404, "desk"},
        {"UnknownRecipientLink", "/api/cards/C-1/recipient",
         R"({"recipient":"nobody","version":1})", 404, "nobody"},
        {"UnknownRecipientEdit", "/api/recipients/nobody", R"({"name":"N","version":1})", 404,
         "nobody"},
        {"UnitHeld", "/api/cards/C-1/units", R"({"serial":"L-2"})", 409, "L-2"},
        {"SerialTaken", "/api/products/lamp/units", R"({"serials":"L-9\nL-1"})", 409, "L-1"},
        {"NoteEmpty", "/api/cards/C-1/notes", R"({"content":"   "})", 422, ""},
        {"NoteOversized", "/api/cards/C-1/notes",
         json{{"content", std::string(work::kMaxNoteBytes + 1, 'x')}}.dump(), 422, ""},
        {"TooManySerials", "/api/products/lamp/units",
         json{{"serials",
               [] {
                   std::string lines;
                   // The <= makes one line more than the limit: 201 serials where 200 are allowed.
                   for (std::size_t i = 0; i <= kMaxSerialsPerPost; ++i)
                       lines += fmt::format("N-{}\n", i);
                   return lines;
               }()}}
             .dump(),
         422, "at most 200"},
        {"UnknownState", "/api/units/state", R"({"serial":"L-1","state":"Lost"})", 422, "Lost"},
        {"StateAssigned", "/api/units/state", R"({"serial":"L-1","state":"Assigned"})", 422, ""},
        {"RecipientWithoutName", "/api/recipients", R"({"discord_username":"ada"})", 422,
         "name is required"},
        {"UnknownWrite", "/api/cards/C-1/nothing", "{}", 404, "not found"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const Reply reply = post(test.target, test.body);
        EXPECT_EQ(reply.status, test.status) << reply.body;
        // With exceptions off, an answer that is not JSON becomes a discarded value without an
        // "error" key. The next check then fails and prints the body, where parse would otherwise
        // throw.
        const json answer = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(answer.contains("error")) << reply.body;
        EXPECT_NE(answer["error"].get<std::string>().find(test.error), std::string::npos)
            << reply.body;
    }
    // One comparison covers all the cases: a write that slipped through in any of them would have
    // moved the stamp.
    EXPECT_EQ(ask_json("/api/changes"), before);
}

// Carries out one write of each kind and reads the results back through the card's detail, as a
// page would.
TEST_F(WebServerTest, WritesActAndShowInTheDetailAndTheChangeStamp) {
    ASSERT_TRUE(store_.call(&db::sqlite::Records::write_shopify_sync,
                            db::sqlite::ShopifySyncRow{"north.myshopify.com", {}, {}, {}}));
    auto order = card("C-1", "Preparing", "2026-01-01");
    order.shopify_order_id = "gid://shopify/Order/4242";
    ASSERT_TRUE(store_.upsert_card(order));
    // Read after the direct changes to the store, so the difference at the end comes from the
    // writes made over HTTP.
    const std::string before = ask_json("/api/changes")["version"];

    EXPECT_EQ(post_json("/api/cards/C-1/units", {{"serial", "L-1"}})["unit"]["card"], "C-1");
    // Two serials come out of this text: the space and the carriage return around L-3 are trimmed,
    // and the blank line is skipped.
    EXPECT_EQ(
        post_json("/api/products/lamp/units", {{"serials", " L-3\r\n\nL-4\n"}})["units"].size(),
        2u);
    // The note's author is the one in SiteOptions; the request does not name any.
    EXPECT_EQ(post_json("/api/cards/C-1/notes", {{"content", "Packed twice"}})["note"]["author"],
              "ana");
    const json recipient = post_json("/api/recipients", {{"name", "Grace"}})["recipient"];
    EXPECT_EQ(recipient["version"], 1);
    // "gra" finds "Grace", so the search takes a part of the name and ignores case.
    EXPECT_EQ(ask_json("/api/recipients?q=gra")["recipients"], json::array({recipient}));
    // Read after the unit and the note have been added, so that the version sent with the link
    // below is the current one.
    const json card = ask_json("/api/cards/C-1");
    // A successful link raises the version by exactly one, and the answer carries the new number
    // for the page's next edit.
    EXPECT_EQ(post_json("/api/cards/C-1/recipient",
                        {{"recipient", recipient["id"]}, {"version", card["version"]}})["version"],
              card["version"].get<int>() + 1);
    EXPECT_EQ(post_json("/api/units/state",
                        {{"serial", "L-3"}, {"state", "Return Created"}})["unit"]["state"],
              "Return Created");

    const json after = ask_json("/api/cards/C-1");
    EXPECT_EQ(after["recipient_id"], recipient["id"]);
    ASSERT_EQ(after["units"].size(), 1u);
    EXPECT_EQ(after["units"][0]["serial"], "L-1");
    EXPECT_EQ(after["units"][0]["state"], "Assigned");
    EXPECT_EQ(after["notes"][0]["content"], "Packed twice");
    // C-1 has no issue yet; the writes above have queued edits for it, and that is the state
    // shown.
    EXPECT_EQ(after["issue"]["state"], "queued");
    EXPECT_EQ(after["shopify_url"], "https://admin.shopify.com/store/north/orders/4242");
    // Unassigning both frees the unit and takes it off the card, so the two sides are checked.
    EXPECT_EQ(post_json("/api/units/unassign", {{"serial", "L-1"}})["unit"]["state"], "Available");
    EXPECT_EQ(ask_json("/api/cards/C-1")["units"], json::array());
    // The server's own writes move the stamp a page polls, though SQLite's
    // data_version does not count them.
    EXPECT_NE(ask_json("/api/changes")["version"], before);
}

// Two editors are played by one client: it keeps an old version, makes another change, then saves
// with the old number. The refusal must carry the current record so that the page can show what
// changed.
TEST_F(WebServerTest, AnEditAgainstAnOlderVersionAnswersConflictWithTheCurrentValues) {
    // The version read here becomes stale with the unit assignment below. A change of units counts
    // as a change of the card.
    const json card = ask_json("/api/cards/C-1");
    const json recipient = post_json("/api/recipients", {{"name", "Grace"}})["recipient"];
    ASSERT_EQ(post("/api/cards/C-1/units", R"({"serial":"L-1"})").status, 200);  // moves C-1 on
    const Reply stale_link =
        post("/api/cards/C-1/recipient",
             json{{"recipient", recipient["id"]}, {"version", card["version"]}}.dump());
    EXPECT_EQ(stale_link.status, 409);
    const json link_answer = json::parse(stale_link.body);
    EXPECT_EQ(link_answer["error"], "this order was changed by someone else since you opened it");
    // The unit assigned in the meantime is in the answer, so these are the values stored now and
    // not those the client had read.
    EXPECT_EQ(link_answer["current"]["units"][0]["serial"], "L-1");
    EXPECT_GT(link_answer["current"]["version"], card["version"]);

    const std::string path = "/api/recipients/" + recipient["id"].get<std::string>();
    // A new recipient has version 1, so this first edit is accepted and makes it 2. The next one
    // sends 1 again and is refused, and the name stays "Grace H.".
    ASSERT_EQ(post(path, json{{"name", "Grace H."}, {"version", 1}}.dump()).status, 200);
    const Reply stale_edit = post(path, json{{"name", "Grace Hopper"}, {"version", 1}}.dump());
    EXPECT_EQ(stale_edit.status, 409);
    const json edit_answer = json::parse(stale_edit.body);
    EXPECT_EQ(edit_answer["error"],
              "this recipient was changed by someone else since you opened it");
    EXPECT_EQ(edit_answer["current"]["name"], "Grace H.");
    EXPECT_EQ(edit_answer["current"]["version"], 2);
}

// Links two cards to one recipient, adds a unit and two notes, and then checks how each screen
// gathers them from the cards.
TEST_F(WebServerTest, TheScreensReadARecipientsOrdersAProductsUnitsAndTheQueue) {
    const json recipient = post_json("/api/recipients", {{"name", "Grace"}})["recipient"];
    const std::string id = recipient["id"];
    // Each card's version is read just before its link is written, since a stale one would be
    // refused.
    for (const char* card_id : {"C-1", "C-3"}) {
        const json card = ask_json(fmt::format("/api/cards/{}", card_id));
        post_json(fmt::format("/api/cards/{}/recipient", card_id),
                  {{"recipient", id}, {"version", card["version"]}});
    }
    post_json("/api/cards/C-1/units", {{"serial", "L-2"}});
    post_json("/api/cards/C-1/notes", {{"content", "first"}});
    post_json("/api/cards/C-3/notes", {{"content", "second"}});

    const json page = ask_json("/api/recipients/" + id);
    EXPECT_EQ(page["name"], "Grace");
    EXPECT_EQ(page["purpose"], nullptr);
    ASSERT_EQ(page["cards"].size(), 2u);  // newest shipment first; C-2 is someone else's
    // C-3 is dated 2026-01-03 and C-1 2026-01-01, so C-3 comes first although it was linked last.
    EXPECT_EQ(page["cards"][0]["id"], "C-3");
    EXPECT_EQ(page["cards"][1]["status"], "Preparing");
    ASSERT_EQ(page["units"].size(), 1u);
    EXPECT_EQ(page["units"][0]["serial"], "L-2");
    EXPECT_EQ(page["units"][0]["recipient"], "Grace");
    ASSERT_EQ(page["notes"].size(), 2u);
    // Newest first, but the dates may be equal, as both notes are written within moments; the
    // texts are therefore not compared by position.
    EXPECT_GE(page["notes"][0]["date"], page["notes"][1]["date"]);
    EXPECT_EQ(ask_json("/api/recipients?limit=1")["recipients"].size(), 1u);

    // A product without units must still be listed, and its states are then an empty object, not a
    // row of zeros.
    ASSERT_TRUE(store_.upsert_product(db::sqlite::ProductRow{"desk", "Desk", {}, {}, {}}));
    EXPECT_EQ(
        ask_json("/api/products")["products"],
        (json{
            {{"id", "desk"}, {"name", "Desk"}, {"states", json::object()}},
            {{"id", "lamp"}, {"name", "Lamp"}, {"states", {{"Assigned", 1}, {"Available", 1}}}}}));
    const json units = ask_json("/api/products/lamp")["units"];
    ASSERT_EQ(units.size(), 2u);
    // A unit shows the order and recipient of the card that holds it. The issue is null because
    // C-1 has no issue number.
    EXPECT_EQ(units[1], (json{{"serial", "L-2"},
                              {"state", "Assigned"},
                              {"card", "C-1"},
                              {"order", "#C-1"},
                              {"recipient", "Grace"},
                              {"issue", nullptr},
                              {"issue_url", nullptr}}));
    // L-1 was not given to any card, so its card is null and the key is still there.
    EXPECT_EQ(units[0]["card"], nullptr);

    // Nothing in this test delivers edits, so those queued by the writes above are still waiting.
    const json mirror = ask_json("/api/mirror");
    ASSERT_FALSE(mirror["queue"].empty());
    const json& waiting = mirror["queue"][0];
    EXPECT_EQ(waiting["dormant"], false);
    EXPECT_EQ(waiting["next_try"], nullptr);  // never tried: due now
    EXPECT_EQ(mirror["shops"], json::array());
    EXPECT_EQ(mirror["last_request_at"], nullptr);
}

// Calls the Site directly, without a server; SiteOptions{} names no author. The message must
// mention --author, the option that sets one.
TEST(WebSiteNotes, WithoutAnAuthorANoteIsRefusedSayingHowToGiveOne) {
    const auto store = *db::sqlite::open_app_in_memory();
    ASSERT_TRUE(store.upsert_card(card("C-1", "Preparing", "2026-01-01")));
    const auto secrets = *make_secrets();
    const Site site(store, Guard(GuardConfig{{"h:1"}, "c", secrets}), SiteOptions{});
    // Host, cookie, Origin and token all match the guard's configuration, so the 422 comes from
    // the action and not from the guard.
    const Response answer = site.handle(Request{"POST",
                                                "/api/cards/C-1/notes",
                                                {{"Host", "h:1"},
                                                 {"Cookie", "c=" + secrets.session},
                                                 {"Origin", "http://h:1"},
                                                 {"X-CSRF-Token", secrets.csrf}},
                                                R"({"content":"Packed"})"});
    EXPECT_EQ(answer.status, 422);
    EXPECT_NE(answer.body.find("--author"), std::string::npos) << answer.body;
    const auto stored = store.call(&db::sqlite::Records::load_card, std::string("C-1"));
    // Two checks in one: the call succeeded, and the card was found. Both are needed before
    // reading its notes.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->notes.size(), 0u);
}

// The board and a search write their cards' texts themselves: every text
// comes back as stored, quotes, backslashes, control characters and
// accents included.
TEST(WebSiteJson, BoardAndSearchGiveBackEveryTextAsStored) {
    const auto store = *db::sqlite::open_app_in_memory();
    // Each text holds something JSON must escape or must leave intact: quotes, a backslash, a tab
    // and a newline, accented letters, and control characters that have no short escape.
    const std::vector<std::string> texts = {R"(Ada "the first" Lovelace)", R"(back\slash)",
                                            "tab\there\nnewline", "Zo\u00eb \u00c7a",
                                            "\x01 and \x1f"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The id carries the index of the text, so an answer can be matched to it in whatever
        // order the cards come. The date pattern has room for one digit, so it works for up to
        // nine texts.
        auto row = card(fmt::format("C-{}", i), "Preparing", fmt::format("2026-01-0{}", i + 1));
        row.recipient_name = texts[i];
        row.product_names = {texts[i], "Lamp"};
        ASSERT_TRUE(store.upsert_card(row));
    }
    const auto secrets = *make_secrets();
    const Site site(store, Guard(GuardConfig{{"h:1"}, "c", secrets}), SiteOptions{});
    const auto cards_of = [&](const std::string& target) {
        const Response answer = site.handle(
            Request{"GET", target, {{"Host", "h:1"}, {"Cookie", "c=" + secrets.session}}, ""});
        EXPECT_EQ(answer.status, 200) << answer.body;
        const json body = json::parse(answer.body);
        // The two answers differ in shape: a board has groups, and all these cards are in the
        // first, Preparing; a search has its cards at the top.
        return body.contains("groups") ? body["groups"][0]["cards"] : body["cards"];
    };
    // Every card also has the product "Lamp", so the search finds all of them whatever their other
    // text is.
    for (const std::string target : {"/api/board", "/api/search?q=Lamp"}) {
        const json cards = cards_of(target);
        ASSERT_EQ(cards.size(), texts.size()) << target;
        for (const json& found : cards) {
            // Cuts off "C-" to get the index: "C-3" gives 3, the text that card was stored with.
            const std::size_t i = std::stoul(found["id"].get<std::string>().substr(2));
            EXPECT_EQ(found["recipient"], texts[i]) << target;
            EXPECT_EQ(found["products"], json::array({texts[i], "Lamp"})) << target;
        }
    }
}

// The board always has its seven groups, empty ones included, and their positions are fixed:
// Preparing is 0, Delivered 3 and Other 6. Within a group the newest card comes first, so C-2
// stands before C-1.
TEST_F(WebServerTest, BoardPagesAndCardsAsJson) {
    const json board = ask_json("/api/board");
    ASSERT_EQ(board["groups"].size(), 7u);
    EXPECT_EQ(board["groups"][0]["name"], "Preparing");
    EXPECT_EQ(board["groups"][0]["cards"][0]["id"], "C-2");
    EXPECT_EQ(board["groups"][6]["name"], "Other");
    // The link is put together from the repository in SiteOptions and the number 7 stored in
    // SetUp().
    EXPECT_EQ(board["groups"][3]["cards"][0]["issue"],
              (json{{"state", "delivered"},
                    {"number", 7},
                    {"url", "https://github.com/owner/repo/issues/7"}}));

    // Pages go by a cursor and not by a page number. "next" names the date and id of the last card
    // given, and the following request sends both back; a null "next" means that the group has
    // ended, as it does after C-1.
    const json first = ask_json("/api/board?group=0&limit=1");
    EXPECT_EQ(first["cards"].size(), 1u);
    EXPECT_EQ(first["next"], (json{{"date", "2026-01-02"}, {"id", "C-2"}}));
    const json second = ask_json("/api/board?group=0&limit=1&after_date=2026-01-02&after_id=C-2");
    EXPECT_EQ(second["cards"][0]["id"], "C-1");
    EXPECT_EQ(second["next"], nullptr);

    const json one = ask_json("/api/cards/C-1");
    EXPECT_EQ(one["order"], "#C-1");
    EXPECT_EQ(one["products"], json::array({"Lamp"}));
    EXPECT_EQ(ask_json("/api/cards/C-3")["issue"]["url"], "https://github.com/owner/repo/issues/7");
    EXPECT_TRUE(ask_json("/api/changes")["version"].is_string());
}

TEST_F(WebServerTest, SearchAnswersWithCardsAndRefusesAMissingOrOverlongQuery) {
    // %23 is the escaped #. Written plainly it would begin a fragment and not be part of the
    // query.
    const json found = ask_json("/api/search?q=%23C-3");
    ASSERT_EQ(found["cards"].size(), 1u);
    EXPECT_EQ(found["cards"][0]["id"], "C-3");
    EXPECT_EQ(found["cards"][0]["issue"]["url"], "https://github.com/owner/repo/issues/7");
    // Matches the recipient "Ada" of all three cards, whatever the case of the letters.
    EXPECT_EQ(ask_json("/api/search?q=ada")["cards"].size(), 3u);
    EXPECT_EQ(ask_json("/api/search?q=%23C")["cards"].size(), 3u);  // short: order prefix
    // An empty query is answered with no cards, while a missing q, tested below, is an error.
    EXPECT_EQ(ask_json("/api/search?q=")["cards"], json::array());
    // The second target is one character over the longest query allowed.
    for (const std::string& target :
         {std::string("/api/search"), "/api/search?q=" + std::string(kSearchQueryMax + 1, 'a')}) {
        const Reply reply = ask(page_request("GET", target));
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_TRUE(json::parse(reply.body).contains("error")) << reply.body;
    }
}

// Tight bounds, so that the refusals come quickly.
class BoundedServerTest : public WebServerTest {
  protected:
    // Half a second for a request and four connections; the remaining bounds keep their defaults,
    // which the size test relies on.
    ServerOptions options() const override {
        ServerOptions bounded;
        bounded.request_time = std::chrono::milliseconds(500);
        bounded.max_connections = 4;
        return bounded;
    }
};

TEST_F(BoundedServerTest, RefusesARequestTooLargeOrWithTooManyFields) {
    // One byte over 1 MiB, that is 1048577 bytes. The request has no cookie and still gets 413, so
    // the size is judged before the guard has its say.
    const Reply body = ask(fmt::format(
        "POST /api/board HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        host_, 1024 * 1024 + 1, std::string(1024 * 1024 + 1, 'x')));
    EXPECT_EQ(body.status, 413);
    // A single header of 17 KiB, while the next request has many tiny ones: these are two separate
    // bounds with the same status.
    const Reply header = ask(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Big: {}\r\n\r\n", host_,
                                         std::string(17 * 1024, 'x')));
    EXPECT_EQ(header.status, 431);
    std::string fields;
    // 65 fields, and 66 with Host. Together they are only about 640 bytes, so it is their number
    // that is refused and not their size.
    for (int i = 0; i < 65; ++i)
        fields += fmt::format("X-F{}: 1\r\n", i);
    const Reply many = ask(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n{}\r\n", host_, fields));
    EXPECT_EQ(many.status, 431);
}

// The deadline covers the whole request: a client that keeps sending a byte
// now and then is cut off all the same.
TEST_F(BoundedServerTest, ClosesAClientTooSlowToSendItsRequest) {
    // Sends the first line and then nothing. The ten seconds are only a ceiling, as
    // closed_within() returns as soon as the server closes.
    Connection silent(server_->port());
    silent.send("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(silent.closed_within(std::chrono::seconds(10)));

    Connection trickle(server_->port());
    const auto began = std::chrono::steady_clock::now();
    // The text has no closing blank line, so the request is never complete. At some 25 ms a byte
    // the 400 filler bytes alone would take ten seconds, while each pause stays far below the 500
    // ms allowed. A deadline that started anew with each byte would not cut this client off.
    const std::string request =
        fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Slow: {}", host_, std::string(400, 'x'));
    bool cut = false;
    for (const char byte : request) {
        // The cut may show up in two ways: a failed send, or the end of the stream seen while
        // waiting between bytes.
        if (!trickle.send(std::string_view(&byte, 1)) ||
            trickle.closed_within(std::chrono::milliseconds(25))) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut || trickle.closed_within(std::chrono::seconds(5)));
    // Well before the ten seconds the trickle would have taken.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
}

TEST_F(BoundedServerTest, ClosesConnectionsBeyondItsLimitAndTakesNewOnesOnceOthersEnd) {
    // Held by pointer because a Connection can be neither copied nor moved.
    std::vector<std::unique_ptr<Connection>> held;
    // Four is the max_connections set in options(); the two numbers must change together.
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Connection>(server_->port()));
        // A request answered proves the connection counts as open.
        held.back()->send(fmt::format("GET /api/changes HTTP/1.1\r\nHost: {}\r\n\r\n", host_));
    }
    ASSERT_TRUE(harbrook::testing::eventually([&] {
        Connection extra(server_->port());
        // 200 ms is shorter than the 500 ms a request may take, so a close within it comes from
        // the limit on connections and not from the deadline for a silent client.
        return extra.closed_within(std::chrono::milliseconds(200));
    }));
    // Destroying the connections closes their sockets, which frees the places for the request
    // below.
    held.clear();
    EXPECT_TRUE(harbrook::testing::eventually(
        [&] { return ask(page_request("GET", "/api/changes")).status == 200; }));
}

// Stopping lets the request in flight have its answer.
TEST(WebServerStop, AnswersTheRequestInFlightThenReturns) {
    // Guards the two flags by which the test and the handler wait for each other: `entered` tells
    // the test that the request is being handled, `release` lets the handler finish.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    RunningServer server(ServerOptions{}, [&](const Request&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the test can take it to read `entered` and to set
        // `release`.
        changed.wait(lock, [&] { return release; });
        return text_response(200, "finished\n");
    });
    server.start();
    Reply reply;
    // Needs a thread of its own because exchange() does not return until the answer has come. It
    // alone writes `reply`, and the test reads that only after the join, so no lock is needed.
    std::thread client([&] {
        reply = exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
    {
        std::unique_lock lock(mutex);
        // Without this wait the server might be stopped before the request reached the handler,
        // and nothing would be in flight.
        changed.wait(lock, [&] { return entered; });
    }
    // stop() waits for the server's thread, which cannot end while the handler is held. Called
    // from the test's own thread it would block before `release` could be set.
    std::thread stopper([&] { server.stop(); });
    {
        // Set under the mutex, so the change cannot fall between the handler's check of the flag
        // and its going to sleep, where the notification would be missed.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // That this join returns shows that stop() ends once the request is done. The destructor stops
    // the server again and finds nothing left to join.
    stopper.join();
    client.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "finished\n");
}

TEST(WebServerListen, RefusesAnAddressThatIsNotOne) {
    // A named variable, because the server borrows its handler and a temporary would be gone after
    // the call.
    const Handler handler = [](const Request&) { return text_response(200, ""); };
    ServerOptions options;
    // A name would have to be resolved; listen() wants the address in numbers and refuses this as
    // a bad one.
    options.address = "localhost";
    const auto server = Server::listen(options, handler);
    // Must end the test on success, since error() may be read only when there is no server.
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind, ServerErrorKind::bad_address);
}

}  // namespace
}  // namespace harbrook::web
