#!/usr/bin/env python3
"""A fake Internet gateway for the port-mapping tests (standard library only).

    fake_igd.py serve CASE.json [--bind ADDR] [--port-file PATH] [--ssdp]
    fake_igd.py describe KIND          (prints a device description)

serve answers the description at /rootDesc.xml and SOAP at /ctl, driven by
the case file, and appends one JSON line per SOAP request to the case's
"log". With --ssdp it also answers M-SEARCH on 239.255.255.250:1900 from
ADDR. It runs until killed.

Case keys: "kind" (a description KIND), "description_size" (pad the
description to that many bytes), "status" (NewConnectionStatus),
"entries" (list of {port, client, internal_port, enabled, description,
lease}), "only_permanent" (answer 725 to a lease other than 0), "hang"
(list of actions that are accepted and never answered), "soap_size" (pad
every SOAP answer to that many bytes), "log" (path).
"""
import json
import socket
import socketserver
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.etree import ElementTree

IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:%d"
WAN_DEVICE = "urn:schemas-upnp-org:device:WANDevice:%d"
WAN_CONN_DEVICE = "urn:schemas-upnp-org:device:WANConnectionDevice:%d"
CIF = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
WAN_IP = "urn:schemas-upnp-org:service:WANIPConnection:%d"


def service(kind, control):
    return ("<service><serviceType>%s</serviceType><serviceId>id</serviceId><controlURL>%s</controlURL>"
            "<eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>" % (kind, control))


def device(kind, name, model, inner="", services=""):
    return ("<device><deviceType>%s</deviceType><friendlyName>%s</friendlyName><manufacturer>Fake Co</manufacturer>"
            "<manufacturerURL>http://fake.example/</manufacturerURL><modelName>%s</modelName>"
            "<modelNumber>7</modelNumber><serviceList>%s</serviceList><deviceList>%s</deviceList></device>"
            % (kind, name, model, services, inner))


def description(kind):
    """Device descriptions: v1, v2, nested (the WANDevice names itself
    differently), nocif (no WANCommonInterfaceConfig)."""
    version = 2 if kind == "v2" else 1
    cif = "" if kind == "nocif" else service(CIF, "/cif")
    connection = device(WAN_CONN_DEVICE % version, "Connection", "ConnModel", services=service(WAN_IP % version, "/ctl"))
    wan_name = "Nested WAN" if kind == "nested" else "WAN"
    wan = device(WAN_DEVICE % version, wan_name, "WanModel", inner=connection, services=cif)
    root = device(IGD % version, "Fake Gateway", "FakeModel %s" % kind, inner=wan)
    return ('<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion>%s</root>\n" % root)


def soap_answer(action, service_type, values, size):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values.items())
    text = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>\r\n'
            % (action, service_type, body, action))
    return pad(text, size)


def soap_error(code, size):
    text = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            "<errorDescription>error</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n"
            % code)
    return pad(text, size)


def pad(text, size):
    if size and len(text) < size:
        text = text.replace("<?xml version=\"1.0\"?>", "<?xml version=\"1.0\"?><!--%s-->" % ("x" * (size - len(text) - 7)), 1)
    return text.encode()


class Gateway:
    def __init__(self, case):
        self.case = case
        self.lock = threading.Lock()
        self.entries = {}
        for entry in case.get("entries", []):
            self.entries[(str(entry["port"]), entry.get("protocol", "TCP"))] = entry

    def log(self, record):
        if self.case.get("log"):
            with self.lock, open(self.case["log"], "a") as out:
                out.write(json.dumps(record) + "\n")

    def act(self, action, args):
        key = (args.get("NewExternalPort", ""), args.get("NewProtocol", ""))
        if action == "GetStatusInfo":
            return 200, {"NewConnectionStatus": self.case.get("status", "Connected"),
                         "NewLastConnectionError": "ERROR_NONE", "NewUptime": "10"}
        if action == "GetSpecificPortMappingEntry":
            entry = self.entries.get(key)
            if entry is None:
                return 714, None
            return 200, {"NewInternalPort": entry.get("internal_port", entry["port"]),
                         "NewInternalClient": entry["client"], "NewEnabled": entry.get("enabled", "1"),
                         "NewPortMappingDescription": entry.get("description", ""),
                         "NewLeaseDuration": entry.get("lease", "0")}
        if action == "AddPortMapping":
            if self.case.get("only_permanent") and args.get("NewLeaseDuration", "0") != "0":
                return 725, None
            self.entries[key] = {"port": key[0], "client": args.get("NewInternalClient", ""),
                                 "internal_port": args.get("NewInternalPort", ""),
                                 "enabled": args.get("NewEnabled", "1"),
                                 "description": args.get("NewPortMappingDescription", ""),
                                 "lease": args.get("NewLeaseDuration", "0")}
            return 200, {}
        if action == "DeletePortMapping":
            return (200, {}) if self.entries.pop(key, None) is not None else (714, None)
        return 401, None


def make_handler(gateway):
    case = gateway.case

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def send(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path != "/rootDesc.xml":
                return self.send(404, b"")
            self.send(200, pad(description(case.get("kind", "v1")), case.get("description_size", 0)))

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            soap_action = self.headers.get("SOAPAction", "").strip('"')
            service_type, _, action = soap_action.partition("#")
            args = {}
            try:
                for element in ElementTree.fromstring(body).iter():
                    if len(element) == 0 and not element.tag.startswith("{"):
                        args[element.tag] = element.text or ""
            except ElementTree.ParseError:
                return self.send(400, b"")
            gateway.log({"action": action, "service": service_type, "args": args})
            if action in case.get("hang", []):
                threading.Event().wait(60)
                return
            with gateway.lock:
                status, values = gateway.act(action, args)
            size = case.get("soap_size", 0)
            if values is None:
                self.send(500, soap_error(status, size))
            else:
                self.send(200, soap_answer(action, service_type, values, size))

    return Handler


class Server(ThreadingHTTPServer):
    # HTTPServer looks its own address up by name, which in a namespace
    # without a resolver waits for the resolver's time-outs.
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]


def ssdp(bind, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    membership = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(bind))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    while True:
        data, peer = sock.recvfrom(2048)
        if not data.startswith(b"M-SEARCH"):
            continue
        st = b"upnp:rootdevice"
        for line in data.split(b"\r\n"):
            if line.lower().startswith(b"st:"):
                st = line[3:].strip()
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: uuid:fake::%s\r\nEXT:\r\n"
                  "SERVER: Fake/1.0 UPnP/1.1 FakeIGD/1.0\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
                  % (st.decode(), st.decode(), bind, port))
        sock.sendto(answer.encode(), peer)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "describe":
        sys.stdout.write(description(sys.argv[2]))
        return
    if len(sys.argv) < 3 or sys.argv[1] != "serve":
        sys.exit(__doc__)
    with open(sys.argv[2]) as source:
        case = json.load(source)
    options = sys.argv[3:]
    bind = options[options.index("--bind") + 1] if "--bind" in options else "127.0.0.1"
    server = Server((bind, 0), make_handler(Gateway(case)))
    server.daemon_threads = True
    port = server.server_address[1]
    if "--ssdp" in options:
        threading.Thread(target=ssdp, args=(bind, port), daemon=True).start()
    if "--port-file" in options:
        path = options[options.index("--port-file") + 1]
        with open(path + ".tmp", "w") as out:
            out.write("%d\n" % port)
        import os
        os.rename(path + ".tmp", path)
    server.serve_forever()


if __name__ == "__main__":
    main()
