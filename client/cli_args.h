// client/cli_args.h -- the command line of one subcommand: positional words and "--name VALUE"
// (or "--name=VALUE") options, checked against the options the subcommand knows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mirantel::client {

class CliArgs {
public:
    // `flags` take no value, `valued` take one. Error text in error() when parsing failed.
    CliArgs(const std::vector<std::string>& words, const std::set<std::string>& flags,
            const std::set<std::string>& valued);

    const std::optional<std::string>& error() const noexcept { return error_; }
    const std::vector<std::string>& positional() const noexcept { return positional_; }
    bool flag(const std::string& name) const { return flags_.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
    // A whole number within [lo, hi]; `fallback` when absent; nullopt (and an error) when bad.
    std::optional<std::int64_t> number(const std::string& name, std::int64_t fallback, std::int64_t lo, std::int64_t hi);
    // Records a problem a caller found in a value (the first one wins).
    void fail(std::string text) {
        if (!error_) error_ = std::move(text);
    }
    std::optional<double> decimal(const std::string& name, double fallback, double lo, double hi);

private:
    std::set<std::string> flags_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
    std::optional<std::string> error_;
};

}  // namespace mirantel::client
