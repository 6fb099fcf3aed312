// A fresh temporary directory per test, with a vault path inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cogops/cogops.h"

namespace corvane::cogops {

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cogops-test-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place, which is why the template is kept in a
        // writable std::string.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        // This is only a path: nothing here creates the vault, so each test starts without one on
        // disk.
        vault = (root / "vault").string();
        // The old directory is saved so that TearDown can step out of root before it removes root.
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(root);
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd);
        std::error_code ec;
        // A test may take the permissions away from beliefs. Restoring them first lets remove_all
        // go into it, and the error_code overloads keep teardown from throwing when the directory
        // is absent.
        std::filesystem::permissions(root / "vault" / "beliefs", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root, ec);
    }

    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void spit(const std::filesystem::path& p, std::string_view content) {
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
    // Fixed title, body and "manual" source leave only entity, claim id, status and confidence for
    // a test to vary.
    static BeliefArtifact belief(std::string_view entity, std::string_view claim_id, std::string_view status,
                                 double confidence = 0.5) {
        BeliefArtifact b;
        b.entity = entity;
        b.claim_id = claim_id;
        b.status = status;
        b.title = "T";
        b.body = "body";
        b.derived_from = {"manual"};
        b.confidence = confidence;
        return b;
    }

    std::filesystem::path root, old_cwd;
    std::string vault;
};

}  // namespace corvane::cogops
