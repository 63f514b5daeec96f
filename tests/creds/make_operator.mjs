// Writes what a nats-server in operator mode needs, and credentials for it,
// into the directory given as the only argument:
//   server.conf   operator mode with a memory resolver holding one account
//   user.creds    a user of that account (the server accepts it)
//   stranger.creds  a well-formed user of an account the server does not know
//   seeds.txt     the user seeds, one a line (secrets the tests look for)
import fs from "node:fs";
import path from "node:path";
import { encodeAccount, encodeOperator, encodeUser, fmtCreds } from "@nats-io/jwt";
import { createAccount, createOperator, createUser } from "@nats-io/nkeys";

const dir = process.argv[2];
if (!dir) {
  console.error("usage: make_operator.mjs DIR");
  process.exit(2);
}

const operator = createOperator();
const account = createAccount();
const user = createUser();
const strangerAccount = createAccount();
const stranger = createUser();

const operatorJWT = await encodeOperator("test-operator", operator);
// Unlimited: the library's defaults allow no connection at all.
const accountLimits = { conn: -1, subs: -1, data: -1, payload: -1, imports: -1, exports: -1, wildcards: true, leaf: -1 };
const userLimits = { subs: -1, data: -1, payload: -1 };
const accountJWT = await encodeAccount("test-account", account, { limits: accountLimits }, { signer: operator });
const userJWT = await encodeUser("test-user", user, account, userLimits);
const strangerJWT = await encodeUser("stranger", stranger, strangerAccount, userLimits);

const write = (name, content, mode = 0o600) => fs.writeFileSync(path.join(dir, name), content, { mode });
write("operator.jwt", operatorJWT);
write(
  "server.conf",
  [
    `operator: ${JSON.stringify(path.join(dir, "operator.jwt"))}`,
    "resolver: MEMORY",
    "resolver_preload: {",
    `  ${account.getPublicKey()}: ${JSON.stringify(accountJWT)}`,
    "}",
    "",
  ].join("\n"),
);
write("user.creds", fmtCreds(userJWT, user));
write("stranger.creds", fmtCreds(strangerJWT, stranger));
write("seeds.txt", `${new TextDecoder().decode(user.getSeed())}\n${new TextDecoder().decode(stranger.getSeed())}\n`);
