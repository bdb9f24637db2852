#pragma once

// Real-looking secrets, each in the text that usually holds it, with the
// text as it must read once masked and the rule that masks it. Shared by the
// tests and the fuzz target.

#include <string>
#include <vector>

namespace mrn::test {

struct SecretSample {
    const char* rule;
    std::string text;
    std::string masked;
    // The secret itself: it must not survive masking anywhere.
    std::string secret;
};

inline const std::vector<SecretSample>& secret_samples() {
    static const std::vector<SecretSample> samples = {
        {"openssh-private-key",
         "$ cat ~/.ssh/id_ed25519\n-----BEGIN OPENSSH PRIVATE KEY-----\n"
         "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
         "QyNTUxOQAAACDx7Qw5mZ2vXnTq8mR1bLk0cP3e9pQyqLhY2uZ0aBcDeAAAAJhB2rNnQdqz\n"
         "-----END OPENSSH PRIVATE KEY-----\ndone",
         "$ cat ~/.ssh/id_ed25519\n-----BEGIN OPENSSH PRIVATE KEY-----\n***\n-----END OPENSSH PRIVATE KEY-----\ndone",
         "QyNTUxOQAAACDx7Qw5mZ2vXnTq8mR1bLk0cP3e9pQyqLhY2uZ0aBcDeAAAAJhB2rNnQdqz"},
        {"pem-private-key",
         "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
         "-----END RSA PRIVATE KEY-----",
         "key:\n-----BEGIN RSA PRIVATE KEY-----\n***\n-----END RSA PRIVATE KEY-----",
         "MIIEpAIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun"},
        {"pgp-private-key",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGN8xJ0BCADGz3kq9T1v2WcX8hR3pL0mN6aE5tYbQ\n=Xk3q\n"
         "-----END PGP PRIVATE KEY BLOCK-----\n",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n***\n-----END PGP PRIVATE KEY BLOCK-----\n",
         "lQOYBGN8xJ0BCADGz3kq9T1v2WcX8hR3pL0mN6aE5tYbQ"},
        {"aws-access-key-id", "aws_access_key_id = AKIAQ3EGRZ7VJXK4PLMN\n", "aws_access_key_id = AKIA***\n",
         "Q3EGRZ7VJXK4PLMN"},
        {"aws-secret-access-key", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKQ\n",
         "aws_secret_access_key = ***\n", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKQ"},
        {"github-token", "remote: https://github.com ghp_R2d9xKq7LmN4pV8sT1wY6zA3bC5eF0gH2jK9 denied",
         "remote: https://github.com ghp_*** denied", "R2d9xKq7LmN4pV8sT1wY6zA3bC5eF0gH2jK9"},
        {"github-token", "GH=github_pat_11ABCDEFG0aBcDeFgHiJkLmN_oPqRsTuVwXyZ0123456789abcdefGHIJ", "GH=github_pat_***",
         "11ABCDEFG0aBcDeFgHiJkLmN_oPqRsTuVwXyZ0123456789abcdefGHIJ"},
        {"gitlab-token", "using glpat-x9Yz3AbC4dEf5GhI6jKl for the push", "using glpat-*** for the push",
         "x9Yz3AbC4dEf5GhI6jKl"},
        {"slack-token", "SLACK: xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx ok", "SLACK: xoxb-*** ok",
         "123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
        {"stripe-key", "charge failed with sk_live_51HqLyjWDarjtT1zdp7dcXyz42 (401)",
         "charge failed with sk_live_*** (401)", "51HqLyjWDarjtT1zdp7dcXyz42"},
        {"google-api-key", "url=https://maps.invalid/api?key=AIzaSyD3-xQ9vB7nM2kL5pR8tW1yZ4cF6hJ0gE3 failed",
         "url=https://maps.invalid/api?key=AIza*** failed", "SyD3-xQ9vB7nM2kL5pR8tW1yZ4cF6hJ0gE3"},
        {"openai-key", "Incorrect API key provided: sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXyZ4. See docs",
         "Incorrect API key provided: sk-***. See docs", "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXyZ4"},
        {"jwt",
         "cookie eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwicm9sZSI6ImFkbWluIn0."
         "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c end",
         "cookie eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.***.*** end", "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"},
        {"url-credentials", "psql: error: connection to postgresql://app:Tr0ub4dor%26x@db.internal:5432/app failed",
         "psql: error: connection to postgresql://app:***@db.internal:5432/app failed", "Tr0ub4dor%26x"},
        {"url-credentials", "MONGO_URL=mongodb+srv://admin:s3cr3tPa55@cluster0.invalid/test",
         "MONGO_URL=mongodb+srv://admin:***@cluster0.invalid/test", "s3cr3tPa55"},
        {"authorization-header", "> Authorization: Bearer 9f8e7d6c5b4a39281706f5e4d3c2b1a0\n",
         "> Authorization: Bearer ***\n", "9f8e7d6c5b4a39281706f5e4d3c2b1a0"},
        {"authorization-header", "curl -H 'Authorization: Basic YWRtaW46aHVudGVyMg==' http://x",
         "curl -H 'Authorization: Basic ***' http://x", "YWRtaW46aHVudGVyMg=="},
        {"shadow-hash",
         "root:$y$j9T$Kd8Zs1ePq0Lb$Hc3kQ9vX2mN5pR8tW1yZ4cF6hJ0gE3aB7dL2sV5uX8o:19700:0:99999:7:::\n"
         "daemon:*:19700:0:99999:7:::",
         "root:***:19700:0:99999:7:::\ndaemon:*:19700:0:99999:7:::",
         "$y$j9T$Kd8Zs1ePq0Lb$Hc3kQ9vX2mN5pR8tW1yZ4cF6hJ0gE3aB7dL2sV5uX8o"},
        {"mysql-password-option", "mysql -u root -pW1nt3r2024! -h db1 shop", "mysql -u root -p*** -h db1 shop",
         "W1nt3r2024!"},
        {"sshpass-option", "sshpass -p 'Qw3rty!9' ssh admin@10.0.0.5", "sshpass -p *** ssh admin@10.0.0.5",
         "'Qw3rty!9'"},
        {"secret-option", "redis-cli --pass RedisPa55w0rd ping", "redis-cli --pass *** ping", "RedisPa55w0rd"},
        {"secret-variable", "export REDISCLI_AUTH=c4ch3S3cret", "export REDISCLI_AUTH=***", "c4ch3S3cret"},
        {"secret-assignment", "PGPASSWORD=Xk9#mQ2vL psql -h db -U app", "PGPASSWORD=*** psql -h db -U app",
         "Xk9#mQ2vL"},
        {"secret-assignment", "DB_PASSWORD=\"p@ss word 42\"\nDB_HOST=db\n", "DB_PASSWORD=\"***\"\nDB_HOST=db\n",
         "p@ss word 42"},
        {"secret-assignment", "[client]\nuser=app\npassword = hunter2hunter\n", "[client]\nuser=app\npassword = ***\n",
         "hunter2hunter"},
        {"secret-assignment", "mysqldump --user=app --password=Sp3cial.Pw db", "mysqldump --user=app --password=*** db",
         "Sp3cial.Pw"},
        {"secret-assignment", "Server=db;Database=shop;User Id=sa;Password=MsSql!2022;",
         "Server=db;Database=shop;User Id=sa;Password=***;", "MsSql!2022"},
        {"secret-assignment", "api_key = 'q8w7e6r5t4y3u2i1'  # TOML", "api_key = '***'  # TOML", "q8w7e6r5t4y3u2i1"},
        {"secret-field", "database:\n  host: db\n  password: Yaml$ecret99\n",
         "database:\n  host: db\n  password: ***\n", "Yaml$ecret99"},
        {"secret-field", "{\"user\": \"app\", \"client_secret\": \"cs-77aa88bb99cc\"}",
         "{\"user\": \"app\", \"client_secret\": \"***\"}", "cs-77aa88bb99cc"},
        {"secret-field", "X-Api-Key: 5e1f0c2d9a8b7e6f\n", "X-Api-Key: ***\n", "5e1f0c2d9a8b7e6f"},
    };
    return samples;
}

// Texts that hold no secret and must stay exactly as they are.
inline const std::vector<std::string>& secret_near_misses() {
    static const std::vector<std::string> texts = {
        "Enter password: ",
        "[sudo] password for alice: \nSorry, try again.",
        "psql: error: FATAL:  password authentication failed for user \"app\"",
        "token_count=12 max_tokens=4096 tokens: 7",
        "commit 3f9c2b7e8d1a4c6b9e0f2a5d7c8b1e4f6a9d0c3b\nAuthor: dev",
        "id 123e4567-e89b-12d3-a456-426614174000",
        "<img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
        "YPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==\">",
        "PWD=/root\nOLDPWD=/tmp\nHOME=/root",
        "password=\nsecret: \n",
        "https://example.invalid/path?q=1 ssh://git@host/repo",
        "mysql -u root -p -h db1",
        "daemon:*:19700:0:99999:7:::\nbin:!:19700::::::",
        "Authorization required",
        "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBa\n-----END CERTIFICATE-----",
        "sk-short task-list",
    };
    return texts;
}

}  // namespace mrn::test
