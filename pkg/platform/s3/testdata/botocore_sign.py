"""Signs requests with botocore's S3 signer, for comparison with ours.

Reads a JSON list of requests (method, url, headers, body_b64, access_key,
secret_key, token, region, amz_date) from the file named on the command line
and prints the JSON list of the Authorization values botocore computes.
botocore hashes the body itself, so a wrong x-amz-content-sha256 shows.
"""
import base64
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(r):
    when = datetime.datetime.strptime(r["amz_date"], "%Y%m%dT%H%M%SZ")

    class Fixed(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return when

        @classmethod
        def now(cls, tz=None):
            return when.replace(tzinfo=tz) if tz else when

    req = AWSRequest(method=r["method"], url=r["url"], headers=r["headers"],
                     data=base64.b64decode(r["body_b64"]))
    creds = Credentials(r["access_key"], r["secret_key"], r["token"] or None)
    with mock.patch("botocore.auth.datetime.datetime", Fixed):
        S3SigV4Auth(creds, "s3", r["region"]).add_auth(req)
    return req.headers["Authorization"]


with open(sys.argv[1]) as f:
    print(json.dumps([sign(r) for r in json.load(f)]))
