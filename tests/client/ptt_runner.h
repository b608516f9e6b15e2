// tests/client/ptt_runner.h -- `mirantel ptt` processes against the real server, read through
// their JSON events (standard output is not a terminal, so ptt prints one event per line).
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/client/mirantel_runner.h"

namespace mirantel::test {

class PttAgainstServer : public ClientAgainstServer {
protected:
    using Env = std::map<std::string, std::optional<std::string>>;

    // A ptt of member `name` with the client folder `config`, on the null devices unless
    // `devices` names others (e.g. {"--device-in", "pulse"}), with `env` added.
    std::unique_ptr<Child> start_ptt(const std::string& name, const std::string& config, const std::string& room,
                                     std::vector<std::string> devices = {"--device-in", "null", "--device-out", "null"},
                                     const Env& env = {}) {
        RunOptions o = client_options(config, 90000);
        o.stdin_pipe = true;
        for (const auto& [k, v] : env) o.env[k] = v;
        std::vector<std::string> args{"ptt", room, "--name", name, "--events"};
        args.insert(args.end(), devices.begin(), devices.end());
        auto c = std::make_unique<Child>(args, o, MIRANTEL_PATH);
        EXPECT_TRUE(c->started());
        return c;
    }

    // The JSON events printed so far.
    static std::vector<json> events(const Child& c) {
        std::vector<json> out;
        const std::string& text = c.out_so_far();
        std::size_t at = 0;
        while (true) {
            const auto nl = text.find('\n', at);
            if (nl == std::string::npos) break;
            auto j = json::parse(text.substr(at, nl - at), nullptr, false);
            if (!j.is_discarded()) out.push_back(j);
            at = nl + 1;
        }
        return out;
    }

    // Reads the child's output until an event after the first `skip` ones satisfies `match`;
    // returns its index, or -1 when the child ended or `until` (by default 20 s from now) came
    // first.
    template <class Match>
    static int wait_event(Child& c, Match match, std::size_t skip = 0,
                          std::optional<std::chrono::steady_clock::time_point> by = std::nullopt) {
        const auto until = by.value_or(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        while (std::chrono::steady_clock::now() < until) {
            auto all = events(c);
            for (std::size_t i = skip; i < all.size(); ++i) {
                if (match(all[i])) return static_cast<int>(i);
            }
            if (!c.pump(200)) return -1;
            if (c.out_closed()) {
                all = events(c);
                for (std::size_t i = skip; i < all.size(); ++i) {
                    if (match(all[i])) return static_cast<int>(i);
                }
                return -1;
            }
        }
        return -1;
    }

    // A member's name shows in a "member" event, or already in the member list of "joined".
    static auto named(const std::string& name) {
        return [name](const json& e) {
            if (e["event"] == "member") return e["name"] == name;
            if (e["event"] != "joined" && e["event"] != "epoch") return false;
            for (const auto& m : e["members"]) {
                if (m["name"] == name) return true;
            }
            return false;
        };
    }
};

}  // namespace mirantel::test
