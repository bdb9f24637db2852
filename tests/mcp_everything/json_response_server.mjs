// SPDX-License-Identifier: Apache-2.0
// The reference MCP server ("everything") behind the official SDK's
// Streamable HTTP transport in its JSON response mode (enableJsonResponse):
// the initialize POST is answered with Content-Type application/json and
// the bare JSON-RPC result, no event stream. Listens on 127.0.0.1:$PORT,
// path /mcp. Tests only.
import { randomUUID } from "node:crypto";
import express from "express";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { createServer } from "@modelcontextprotocol/server-everything/dist/everything.js";

const app = express();
app.use(express.json());
app.post("/mcp", async (req, res) => {
    const { server } = createServer();
    const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
});
app.get("/mcp", (_req, res) => res.status(405).end());
app.listen(Number(process.env.PORT), "127.0.0.1", () => console.error("listening"));
