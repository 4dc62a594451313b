function [diffuse, ppm] = orvanel_library_result(img)
% The core library's result for IMG, computed by the orvanel_reference
% helper from the same column-major doubles the MEX receives. PPM is the
% library's specular-free image file contents (bytes). Works in the
% current folder, which the caller has made a scratch folder.
  [M, N, ~] = size(img);
  fid = fopen('reference_in.raw', 'wb');
  fwrite(fid, img, 'double');
  fclose(fid);
  helper = orvanel_env('REFERENCE');
  command = sprintf('"%s" %d %d reference_in.raw reference_out.raw reference_sf.ppm', helper, M, N);
  [status, output] = system(command);
  if status ~= 0
    error('orvanel_test:reference', 'orvanel_reference failed (%d): %s', status, output);
  end
  fid = fopen('reference_out.raw', 'rb');
  diffuse = reshape(fread(fid, Inf, 'double'), size(img));
  fclose(fid);
  ppm = orvanel_read_bytes('reference_sf.ppm');
  delete('reference_in.raw', 'reference_out.raw', 'reference_sf.ppm');
end
