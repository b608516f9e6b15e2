/*
 * Sorts command-line words into positional words, flags and named values in one pass from left to
 * right, stopping at the first option it rejects. The number and decimal readers convert on
 * request and report through the same error field, so a caller can read its options first and
 * check error() once.
 */
#include "client/cli_args.h"

#include <charconv>
#include <cstdlib>

namespace mirantel::client {

CliArgs::CliArgs(const std::vector<std::string>& words, const std::set<std::string>& flags,
                 const std::set<std::string>& valued) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-" || !w.starts_with("--")) {
            positional_.push_back(w);
            continue;
        }
        std::string name = w.substr(2);
        std::optional<std::string> inline_value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // A flag written with a value, such as --json=1, fails this test and ends as an unknown
        // option unless valued also has the name.
        if (flags.count(name) && !inline_value) {
            flags_.insert(name);
        } else if (valued.count(name)) {
            if (inline_value) {
                values_[name] = *inline_value;
            } else if (i + 1 < words.size()) {
                // The next word is taken whatever it looks like, even if it starts with "--". A
                // repeated option keeps its last value.
                values_[name] = words[++i];
            } else {
                error_ = "option --" + name + " needs a value";
                return;
            }
        } else {
            error_ = "unknown option --" + name;
            return;
        }
    }
}

std::optional<std::string> CliArgs::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> CliArgs::number(const std::string& name, std::int64_t fallback, std::int64_t lo,
                                            std::int64_t hi) {
    auto v = value(name);
    if (!v) return fallback;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The end check rejects "10x"; ec catches text without digits and numbers too large for 64
    // bits.
    if (ec != std::errc{} || end != v->data() + v->size() || n < lo || n > hi) {
        error_ = "--" + name + " wants a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        return std::nullopt;
    }
    return n;
}

std::optional<double> CliArgs::decimal(const std::string& name, double fallback, double lo, double hi) {
    auto v = value(name);
    if (!v) return fallback;
    char* end = nullptr;
    const double d = std::strtod(v->c_str(), &end);
    // An empty value would pass the end check, so it is tested separately. The negated range test
    // also turns away NaN.
    if (v->empty() || end != v->c_str() + v->size() || !(d >= lo && d <= hi)) {
        error_ = "--" + name + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi);
        return std::nullopt;
    }
    return d;
}

}  // namespace mirantel::client
